"""``python -m tessivo`` against the real host: each command's output and exit code."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from typing import Any

import pytest

from conftest import PASSWORD, SENSOR, SENSOR_VALUE, target_frame

SOURCE = pathlib.Path(__file__).resolve().parent.parent


def cli(host: Any, *args: str, password: str | None = PASSWORD, **extra_env: str) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSIVO_")}
    env["PYTHONPATH"] = str(SOURCE / "src")
    if password is not None:
        env["TESSIVO_PASSWORD"] = password
    env.update(extra_env)
    return subprocess.run([sys.executable, "-m", "tessivo", "--url", host.url, *args], env=env,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


COMMANDS = [
    (("move", "0", "1550"), "channel 0: target 1550 us\n"),
    (("read", "0"), "channel 0: 1550 us\n"),
    (("read", str(SENSOR)), f"channel {SENSOR}: {float(SENSOR_VALUE)}\n"),
    (("switch", "5", "on"), "channel 5: on\n"),
    (("stop",), "no script was running\n"),
    (("stop-all",), "pulses off on channels 0 1 2 3 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\n"),
    (("--json", "move", "0", "1550"), '{"channel": 0, "us": 1550.0}\n'),
]


@pytest.mark.parametrize("args,said", COMMANDS, ids=[" ".join(a) for a, _ in COMMANDS])
def test_a_command_says_what_it_did(args: tuple[str, ...], said: str, host: Any) -> None:
    done = cli(host, *args)
    assert (done.returncode, done.stdout, done.stderr) == (0, said, "")


def test_run_watches_a_script_to_its_end(host: Any, frames: Any) -> None:
    (host.folder / "cli.ext").write_bytes(b"M 0 1210;\r\nE")
    done = cli(host, "run", "cli.ext", "--watch")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith('script.started name="cli.ext" origin="front-end"')
    assert 'event.TargetSet channel=0 origin="script" sender="cli.ext" us=1210' in lines
    assert lines[-1] == "cli.ext: finished"
    assert target_frame(0, 1210) in frames.new()


def test_watch_prints_readings(host: Any) -> None:
    done = cli(host, "watch", str(SENSOR), "--interval", "0.1", "--count", "2")
    assert done.returncode == 0, done.stderr
    header, *rows = done.stdout.splitlines()
    assert header.startswith("# every ") and header.endswith(f" s: {SENSOR}")
    assert len(rows) == 2 and all(row.endswith(f" {SENSOR}={SENSOR_VALUE}") for row in rows)


def test_the_password_comes_from_a_file(host: Any, tmp_path: pathlib.Path) -> None:
    secret = tmp_path / "password"
    secret.write_text(PASSWORD + "\n")
    done = cli(host, "--password-file", str(secret), "move", "0", "1500", password=None)
    assert done.returncode == 0, done.stderr


REFUSALS = [
    (("read", "24"), PASSWORD, 1, 'parameter "channel" must be a whole number in 0..23'),
    (("move", str(SENSOR), "1500"), PASSWORD, 1, "is a sensor, not a servo"),
    (("move", "0", "1500"), "wrong", 1, "login failed"),
    (("move", "0"), PASSWORD, 2, "the following arguments are required: us"),
]


@pytest.mark.parametrize("args,password,code,why", REFUSALS, ids=[" ".join(a) for a, *_ in REFUSALS])
def test_a_refusal_is_one_line_and_an_exit_code(args: tuple[str, ...], password: str, code: int, why: str,
                                                host: Any, portless_host: Any) -> None:
    # A wrong password on the host of its own: failed logins hold back the address after a few.
    done = cli(host if password == PASSWORD else portless_host, *args, password=password)
    assert done.returncode == code and why in done.stderr and done.stdout == ""
    assert "Traceback" not in done.stderr and password not in done.stderr


def test_an_unreachable_host_is_told(tmp_path: pathlib.Path) -> None:
    class Nowhere:
        url = "ws://127.0.0.1:9/rpc"

    done = cli(Nowhere(), "move", "0", "1500")
    assert done.returncode == 1 and "cannot connect" in done.stderr and "Traceback" not in done.stderr


EXAMPLES = SOURCE / "examples"


def example(host: Any, name: str, *args: str) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSIVO_")}
    env.update(PYTHONPATH=str(SOURCE / "src"), TESSIVO_URL=host.url, TESSIVO_PASSWORD=PASSWORD)
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], env=env, capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL, cwd=EXAMPLES)


def test_every_example_compiles() -> None:
    for path in EXAMPLES.glob("*.py"):
        compile(path.read_text(), str(path), "exec")


def test_the_csv_example_logs_readings(host: Any) -> None:
    done = example(host, "sensor_csv.py", str(SENSOR), "--interval", "0.1", "--count", "3")
    assert done.returncode == 0, done.stderr
    header, *rows = done.stdout.splitlines()
    assert header == f"time,channel {SENSOR}"
    assert len(rows) == 3 and all(row.endswith(f",{float(SENSOR_VALUE)}") for row in rows)


def test_the_run_example_watches_its_script(host: Any) -> None:
    done = example(host, "run_and_watch.py")
    assert done.returncode == 0, done.stderr
    assert "  channel 0 -> 1200 us" in done.stdout.splitlines()
    assert done.stdout.endswith("wave.ext: finished\n")


def test_the_wave_example_plays_its_sequence_and_exports_it(host: Any) -> None:
    done = example(host, "wave_poses.py", "--times", "1", "--ms", "20", "--export", "wave-arm.ext")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:5] == ["frame 0: arm-up", "frame 1: arm-left", "frame 2: arm-right", "frame 3: arm-rest", "done"]
    assert lines[5] == "saved as wave-arm.ext:" and lines[-1] == "E"
    assert (host.folder / "wave-arm.ext").read_bytes().startswith(b"K 12;\r\nM 0 1500 1 1100 2 1900;\r\nD 20;\r\n")
