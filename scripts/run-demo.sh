#!/usr/bin/env bash
# The main job: the host, headless, with the built-in Maestro emulator, on a fresh random
# password. The host's start-up lines come first; once it serves, the password, the web panel's
# address and the client commands are the last lines printed, and the host's event lines follow
# as clients act. TESSIVO_TIMING picks the timing (fast, the default here, or compatible),
# TESSIVO_WEB_PORT the web panel's port (8455).
set -euo pipefail
build=${1:-build}
host=$(realpath "$build/apps/tessivo-host/tessivo-host")
client=$(realpath "$build/apps/dranvek-client/dranvek-client")
demo="$build/demo"
web_port=${TESSIVO_WEB_PORT:-8455}
timing=${TESSIVO_TIMING:-fast}
case "$timing" in
  fast | compatible) ;;
  *)
    echo "TESSIVO_TIMING must be fast or compatible, not '$timing'" >&2
    exit 2
    ;;
esac
mkdir -p "$demo"

cat > "$demo/robot.ini" <<INI
[RobotControl]
Enable_Events=true
User_Limit=4
Channel_Limit=8
Channel4_Type=1
Channel5_Type=2

[Host]
Timing=$timing
INI

password=$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')
# What --set-password says is shown only when it fails.
if ! said=$(printf '%s\n' "$password" | "$host" --config "$demo/robot.ini" --set-password 2>&1); then
  printf '%s\n' "$said" >&2
  exit 1
fi

banner() {
  cat <<EOT

tessivo-host runs headless on the built-in Maestro emulator (device 12, channels 0-23), in
$timing timing. Wire channels (counted from 0): 3 is a switch output, 4 a sensor, the others
servos. Stop it with Ctrl-C.

  Password for this run: $password
  Web panel:             http://127.0.0.1:$web_port/  (log in with the password above)

In another terminal:
  export DRANVEK_PASSWORD='$password'
  $client --host 127.0.0.1 --port 4455 move 0 1500
  $client --host 127.0.0.1 --port 4455 position 0
  $client --host 127.0.0.1 --port 4455 sensor 4
  $client --host 127.0.0.1 --port 4455 settings
EOT
}

cd "$demo"
# Ctrl-C reaches the host too, which stops by itself; the script goes on copying its last
# lines. A SIGTERM to the script alone is passed on.
trap : INT
coproc HOST { exec "$host" --headless --simulate --config robot.ini --web "127.0.0.1:$web_port" 2>&1; }
host_pid=$HOST_PID
# A copy of the host's output that stays open after bash reaps the host.
exec {host_out}<&"${HOST[0]}"
trap 'kill -TERM "$host_pid" 2>/dev/null || true' TERM

# Copies the host's lines; with "until_ready", only until the web panel serves. Returns 0 when
# it stopped there, 1 at the end of the host's output.
copy_lines() {
  local line rc
  while :; do
    IFS= read -r line <&"$host_out" && rc=0 || rc=$?
    if [ "$rc" -eq 0 ]; then
      printf '%s\n' "$line"
      if [ "${1:-}" = until_ready ] && [[ $line == *"Web panel on "* ]]; then return 0; fi
    elif [ "$rc" -gt 128 ]; then
      continue  # a signal: the host stops by itself
    else
      [ -n "$line" ] && printf '%s\n' "$line"
      return 1
    fi
  done
}

if copy_lines until_ready; then
  banner
  copy_lines || true
fi
set +e
wait "$host_pid"
exit $?
