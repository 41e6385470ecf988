#!/usr/bin/env bash
# Builds the benchmarks in Release and prints one table: each figure with its floor (or goal)
# measured or derived in the same run, and the ratio figure/floor (1.0 = at the floor). Where a
# row gives both, the ratio is to the first figure of the floor column.
# Usage: scripts/run-bench.sh [build-dir-of-make]   (the benches get their own Release tree)
# TESSIVO_FLEET=N sets the fleet row's number of hosts on the one broker (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_BUILD=${BENCH_BUILD:-build-bench}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DTESSIVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BENCH_BUILD" -j "$JOBS" --target bench_system bench_msgs_scramble \
  script_compile_bench bench_mqtt >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$out}
export TESSIVO_FLEET=${TESSIVO_FLEET:-20}
run() {  # name binary [filter]
  "$BENCH_BUILD/bench/$2" --benchmark_out="$out/$1.json" --benchmark_out_format=json \
    ${3:+--benchmark_filter=$3} >"$out/$1.txt" \
    2>"$out/$1.err" || { echo "bench $2 failed:" >&2; cat "$out/$1.err" >&2; exit 1; }
}
run system system/bench_system
run msgs msgs/bench_msgs_scramble '/4096$'
run script script/script_compile_bench
run mqtt mqtt/bench_mqtt

python3 - "$out" <<'PY'
import json, sys
d = sys.argv[1]
def bench(file, name):
    for b in json.load(open(f"{d}/{file}.json"))["benchmarks"]:
        if b["name"].split("/manual_time")[0] == name or b["name"] == name:
            return b
    raise SystemExit(f"missing {name} in {file}")
rows = []
direct = bench("system", "BM_DirectPtyReads/iterations:1")
relay = {w: bench("system", f"BM_RelayReads/{w}/iterations:1") for w in (1, 4)}
for mode, flag in (("compatible", 0), ("fast", 1)):
    b = bench("system", f"BM_MoveLatencyToLine/1/{flag}/iterations:20")
    if flag == 0:
        rows.append((f"servo move, send -> frame ({mode})", f'{b["mean_ms"]:.1f} ms',
                     f'{b["floor_ms"]:.1f} ms (half poll period)', b["ratio"]))
    else:
        rows.append((f"servo move, send -> frame ({mode}, median)", f'{b["median_ms"]:.2f} ms',
                     f'{b["floor_ms"]:.2f} ms (frame bytes at 57600; goal 1 ms)', b["ratio"]))
tcp_move = bench("system", "BM_MoveLatencyToLine/1/1/iterations:20")
wm = bench("system", "BM_WebMoveLatencyToLine/iterations:50")
rows.append(("web channel.move -> frame (fast, median)", f'{wm["median_ms"]:.2f} ms',
             f'{wm["floor_ms"]:.2f} ms (half a host.info round trip); TCP {tcp_move["median_ms"]:.2f} ms',
             wm["ratio"]))
m = bench("mqtt", "BM_MqttMoveLatencyToLine/iterations:50")
rows.append(("MQTT channel.move -> frame (fast, median)", f'{m["median_ms"]:.2f} ms',
             f'{m["floor_ms"]:.2f} ms (one message through the same broker)',
             m["ratio"]))
# Command -> reply at a cadence and QoS; the last argument: the broker's set_tcp_nodelay.
for cadence, qos, nodelay in [(5, 0, 1), (5, 1, 1), (20, 0, 1), (20, 1, 1), (100, 0, 1),
                              (100, 1, 1), (20, 0, 0), (20, 1, 0)]:
    r = bench("mqtt", f"BM_MqttCommandReply/{cadence}/{qos}/{nodelay}/iterations:1")
    broker = "" if nodelay else ", broker without set_tcp_nodelay"
    rows.append((f"MQTT command -> reply, every {cadence} ms, QoS {qos}{broker} (median)",
                 f'{r["median_ms"]:.2f} ms',
                 f'{r["hop_ms"]:.2f} ms (broker hop, same cadence; goal +1 ms), p99 {r["p99_ms"]:.2f} ms, '
                 f'minimal responder {r["responder_ms"]:.2f} ms',
                 r["median_ms"] / r["hop_ms"]))
for label, n in (("one panel", 1), ("ten panels", 10)):
    r = bench("mqtt", f"BM_MqttReads/{n}/iterations:1")
    rows.append((f"MQTT channel.position reads/s, {label}, one in flight each", f'{r["reads_per_s"]:.0f} /s',
                 f'{r["hops_per_s"]:.0f} /s (the same panels through the broker alone), '
                 f'direct pty loop {direct["reads_per_s"]:.0f} /s', r["hops_per_s"] / r["reads_per_s"]))
    if n == 10:
        rows.append(("  ten panels' rates off their mean (MQTT)", f'{r["spread_percent"]:.1f} %',
                     "20 % (goal)", r["spread_percent"] / 20))
for mode, flag in (("compatible", 0), ("fast", 1)):
    for label, n in (("one client", 1), ("ten clients", 10)):
        b = bench("system", f"BM_Reads/{n}/{flag}/iterations:1")
        if flag == 0:
            rows.append((f"reads/s, {label} ({mode})", f'{b["reads_per_s"]:.2f} /s',
                         f'{b["floor_reads_per_s"]:.2f} /s (1 per tick+exchange)', b["ratio"]))
        else:
            goal = "goal 0.6 of it" if n == 1 else "goal 2 x it, reads batched on the line"
            beside = f', minimal relay {relay[1]["reads_per_s"]:.0f} /s' if n == 1 else ""
            rows.append((f"reads/s, {label} ({mode})", f'{b["reads_per_s"]:.0f} /s',
                         f'{direct["reads_per_s"]:.0f} /s (direct pty loop; {goal}), '
                         f'{b["floor_reads_per_s"]:.0f} /s bytes at 57600{beside}',
                         direct["reads_per_s"] / b["reads_per_s"]))
        if n == 10:
            rows.append((f"  ten clients' rates off their mean ({mode})", f'{b["spread_percent"]:.1f} %',
                         "20 % (goal, fast)", b["spread_percent"] / 20))
for label, n in (("one client", 1), ("eight clients", 8)):
    b = bench("system", f"BM_WebReads/{n}/1/iterations:1")
    rows.append((f"web channel.position/s, {label} (fast)", f'{b["reads_per_s"]:.0f} /s',
                 f'{direct["reads_per_s"]:.0f} /s (direct pty loop; goal half)',
                 direct["reads_per_s"] / b["reads_per_s"]))
    if n == 8:
        rows.append(("  eight web clients' rates off their mean", f'{b["spread_percent"]:.1f} %',
                     "20 % (goal)", b["spread_percent"] / 20))
f = bench("mqtt", "BM_MqttFleet/iterations:1")
hosts = int(f["hosts"])
rows.append((f"fleet of {hosts} hosts: last start -> all online", f'{f["online_ms"]:.0f} ms',
             "2000 ms (goal)", f["online_ms"] / 2000))
rows.append((f"fleet of {hosts} hosts: command -> reply p50 / p99",
             f'{f["p50_ms"]:.2f} / {f["p99_ms"]:.2f} ms', "5 ms p99 (goal)", f["p99_ms"] / 5))
rows.append((f"fleet of {hosts} hosts: host VmRSS mean / largest",
             f'{f["rss_mean_kb"]/1024:.1f} / {f["rss_max_kb"]/1024:.1f} MiB',
             "15 MiB (one host at rest, goal)", f["rss_mean_kb"] / (15 * 1024)))
for label, n in (("one client", 1), ("ten clients", 10)):
    b = bench("system", f"BM_ReadsWindow4/{n}/1/iterations:1")
    beside = f', minimal relay {relay[4]["reads_per_s"]:.0f} /s' if n == 1 else ""
    rows.append((f"reads/s, {label}, 4 in flight (fast)", f'{b["reads_per_s"]:.0f} /s',
                 f'{direct["reads_per_s"]:.0f} /s (direct pty loop; goal 0.9 of it){beside}',
                 direct["reads_per_s"] / b["reads_per_s"]))
    if n == 10:
        rows.append(("  ten clients' rates off their mean (4 in flight)", f'{b["spread_percent"]:.1f} %',
                     "20 % (goal)", b["spread_percent"] / 20))
# What a relay that does nothing else reaches, one exchange at a time: the bound of one client.
for w, label in ((1, "one in flight"), (4, "4 in flight")):
    rows.append((f"reads/s through a minimal relay, {label}", f'{relay[w]["reads_per_s"]:.0f} /s',
                 f'{direct["reads_per_s"]:.0f} /s (direct pty loop)',
                 direct["reads_per_s"] / relay[w]["reads_per_s"]))
sc = bench("system", "BM_SyscallsPerFastRead/iterations:1")
rows.append(("system calls per fast read (control thread)", f'{sc["syscalls_per_read"]:.1f}',
             f'{sc["direct_syscalls_per_read"]:.0f} (direct loop: write, poll, read; goal 8)',
             sc["syscalls_per_read"] / sc["direct_syscalls_per_read"]))
for mode, flag in (("compatible", 0), ("fast", 1)):
    b = bench("system", f"BM_IdleCpuTenClients/{flag}/iterations:1")
    rows.append((f"host idle CPU, ten idle clients ({mode})", f'{b["cpu_percent"]:.3f} %',
                 f'{b["goal_percent"]:g} % (goal)', b["ratio"]))
s = bench("system", "BM_HostStartToListening/iterations:1")
rows.append((f'host start to "Listening", less {s["start_wait_ms"]:.0f} ms wait', f'{s["start_ms"]:.1f} ms',
             f'{s["floor_ms"]:.1f} ms (host --help, spawn to exit; goal {s["goal_ms"]:.0f} ms)', s["ratio"]))
# The compile rows: each figure is the fastest of its repetitions (the bench's "_min" rows).
c = bench("script", "BM_Compile2000Lines_min"); k = bench("script", "BM_CopyLines_min")
rows.append(("compile 2000-line script", f'{c["real_time"]/1e3:.1f} us' if c["time_unit"]=="ns" else f'{c["real_time"]:.1f} {c["time_unit"]}',
             (f'{k["real_time"]/1e3:.1f} us' if k["time_unit"]=="ns" else f'{k["real_time"]:.1f} {k["time_unit"]}') + " (copy of text)",
             c["real_time"] / k["real_time"]))
pc = bench("script", "BM_CompileAgainstCopyPaired/iterations:1/repeats:1")
rows.append(("compile 2000-line script, timed in turn with its copy (median of 400 pairs)",
             f'{pc["compile_median_ns"]/1e3:.1f} us',
             f'{pc["copy_median_ns"]/1e3:.1f} us (copy of text; goal 10 x), pairs\' ratio '
             f'{pc["ratio_p25"]:.1f} to {pc["ratio_p75"]:.1f} x (quartiles)', pc["ratio_median"]))
per_line = {n: bench("script", f"BM_CompileLines/{n}_min")["cpu_time"] / n for n in (500, 1000, 2000)}
rows.append(("compile per line at 500 / 1000 / 2000 lines (CPU)",
             " / ".join(f'{per_line[n]:.0f}' for n in (500, 1000, 2000)) + " ns",
             "the same at every length (linear)", per_line[2000] / per_line[500]))
t = bench("system", "BM_ScriptCheck2000Lines/iterations:1")
rows.append(("tessivo-script check, 2000 lines", f'{t["check_ms"]:.1f} ms',
             f'{t["floor_ms"]:.1f} ms (its --help, spawn to exit)', t["ratio"]))
rows.append(("tessivo-script check, 2000 lines, max RSS", f'{t["maxrss_kb"]/1024:.1f} MiB',
             f'{t["floor_maxrss_kb"]/1024:.1f} MiB (its --help)', t["rss_ratio"]))
cp = bench("msgs", "BM_Copy/4096")
for n in ("BM_Encode/4096", "BM_Decode/4096"):
    b = bench("msgs", n)
    rows.append((f'{n.split("/")[0][3:].lower()}MsgDev, 4 KiB', f'{b["MB/s"]:.1f} MB/s',
                 f'{b["copy_MB/s"]:.0f} MB/s (copy)', b["copy_ratio"]))
r1 = bench("system", "BM_Reads/10/0/iterations:1")
rows.append(("host memory at rest (VmRSS)", f'{r1["rss_rest_kb"]/1024:.1f} MiB',
             f'{r1["goal_rest_kb"]/1024:.0f} MiB (goal)', r1["rest_ratio"]))
rows.append(("host memory, ten clients reading (VmRSS)", f'{r1["rss_load_kb"]/1024:.1f} MiB',
             f'{r1["goal_load_kb"]/1024:.0f} MiB (goal; at rest {r1["rss_rest_kb"]/1024:.1f} MiB)',
             r1["load_ratio"]))
w = max(len(r[0]) for r in rows); w2 = max(len(r[1]) for r in rows); w3 = max(len(r[2]) for r in rows)
print(f'| {"figure":<{w}} | {"value":>{w2}} | {"floor":<{w3}} | ratio |')
print(f'|{"-"*(w+2)}|{"-"*(w2+2)}|{"-"*(w3+2)}|-------|')
for r in rows:
    print(f'| {r[0]:<{w}} | {r[1]:>{w2}} | {r[2]:<{w3}} | {r[3]:5.2f} |')
PY
echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
