"""What the client's tests share: a real tessivo-host in fast timing on the maestro-sim
emulator (its own process on a pseudo-terminal, every frame it receives in its log), and
async tests run on an event loop of their own.

CTest names the programs in TESSIVO_HOST and TESSIVO_MAESTRO_SIM; run by hand, the tests
look for them in ../../build.
"""

from __future__ import annotations

import asyncio
import ctypes
import inspect
import os
import pathlib
import subprocess
import sys
import time
from typing import Any, Callable, Iterator

import pytest


def _die_with_the_tests() -> None:
    """Run in a child before it starts: it gets SIGTERM when the test process goes, so that a
    host or an emulator never outlives tests that were killed (a timeout) and holds a serial
    port's lock for the next run."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, 15)

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent
sys.path.insert(0, str(SOURCE / "src"))

PASSWORD = "Robot7"
SENSOR = 4  # wire channel 4 is a sensor (Channel5_Type=2) reading SENSOR_VALUE
SENSOR_VALUE = 512
SWITCH = 5  # wire channel 5 a switch output (Channel6_Type=1)
DEVICE = 12
# Every wait on the host or the emulator is bounded by this; none is a measure of speed.
DEADLINE_S = 60.0


def _program(variable: str, relative: str) -> str:
    path = os.environ.get(variable) or str(SOURCE.parent.parent / "build" / relative)
    if not os.access(path, os.X_OK):
        pytest.exit(f"{variable}: no program at {path}", returncode=2)
    return path


def wait_until(condition: Callable[[], Any], what: str, deadline_s: float = DEADLINE_S) -> Any:
    """Polls ``condition`` until it gives something true; fails the test at the deadline."""
    end = time.monotonic() + deadline_s
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


def target_frame(channel: int, us: float) -> str:
    """Set Target in the Pololu protocol, as the emulator logs it."""
    q = int(round(us * 4))
    return f"AA {DEVICE:02X} 04 {channel:02X} {q & 0x7F:02X} {(q >> 7) & 0x7F:02X}"


def value_frame(command: int, channel: int, value: int) -> str:
    return f"AA {DEVICE:02X} {command:02X} {channel:02X} {value & 0x7F:02X} {(value >> 7) & 0x7F:02X}"


MOVING_FRAME = f"AA {DEVICE:02X} 13"


class Emulator:
    """maestro-sim on a pseudo-terminal; ``frames()`` is what it received, in order."""

    def __init__(self, folder: pathlib.Path) -> None:
        self.log = folder / "frames.log"
        self.process = subprocess.Popen(
            [_program("TESSIVO_MAESTRO_SIM", "apps/maestro-sim/maestro-sim"),
             "--input", f"{SENSOR}={SENSOR_VALUE}", "--home", "all=ignore", "--log", str(self.log)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=_die_with_the_tests)
        assert self.process.stdout is not None
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            why = self.process.stderr.read() if self.process.stderr else ""
            raise RuntimeError(f"maestro-sim did not start: {why}")

    def frames(self) -> list[str]:
        try:
            return [line for line in self.log.read_text().splitlines() if line]
        except FileNotFoundError:
            return []

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


class Host:
    """A tessivo-host serving the web API in its own working folder."""

    def __init__(self, folder: pathlib.Path, device: str | None, extra_ini: str = "") -> None:
        self.folder = folder
        self.device = device
        self.program = _program("TESSIVO_HOST", "apps/tessivo-host/tessivo-host")
        self.env = dict(os.environ, XDG_CONFIG_HOME=str(folder / "config"), QT_QPA_PLATFORM="offscreen")
        (folder / "robot.ini").write_text(
            "[RobotControl]\nTCP_Port=0\nEnable_Events=true\n"
            f"Channel{SENSOR + 1}_Type=2\nChannel{SWITCH + 1}_Type=1\n" + extra_ini)
        done = subprocess.run([self.program, "--config", "robot.ini", "--set-password"], cwd=folder,
                              env=self.env, input=PASSWORD + "\n", capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"--set-password failed: {done.stdout}{done.stderr}")
        self.process: subprocess.Popen[bytes] | None = None
        self.port = 0
        self.runs = 0

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/rpc"

    def output(self) -> str:
        return (self.folder / f"host{self.runs}.out").read_text(errors="replace")

    def start(self) -> None:
        """Starts the host (on the port it had, when it ran before) and waits for its web
        panel's line."""
        self.runs += 1
        out = open(self.folder / f"host{self.runs}.out", "wb")
        args = [self.program, "--headless", "--config", "robot.ini", "--timing", "fast",
                "--web", f"127.0.0.1:{self.port}"]
        args += ["--serial-device", self.device] if self.device else ["--serial-device", str(self.folder / "no-such-tty")]
        self.process = subprocess.Popen(args, cwd=self.folder, env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                        preexec_fn=_die_with_the_tests)
        out.close()
        marker = "Web panel on http://127.0.0.1:"

        def started() -> bool:
            if self.process is not None and self.process.poll() is not None:
                pytest.fail(f"the host ended with {self.process.returncode}: {self.output()}")
            return marker in self.output()

        wait_until(started, "the host's web panel")
        text = self.output()
        self.port = int(text[text.index(marker) + len(marker):].split("/")[0])
        if self.device:
            wait_until(lambda: "Serial port: Connected to Port#" in self.output(), "the serial port to open")

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(30)
        self.process = None

    def kill(self) -> None:
        """Ends the host as a crash would: no answer, no close of its sockets' own."""
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)
        self.process = None


@pytest.fixture(scope="session")
def emulator(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Emulator]:
    sim = Emulator(tmp_path_factory.mktemp("sim"))
    yield sim
    sim.stop()


@pytest.fixture(scope="session")
def host(emulator: Emulator, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Host]:
    """The host most tests share: on the emulator, in fast timing."""
    served = Host(tmp_path_factory.mktemp("host"), emulator.path)
    served.start()
    yield served
    served.stop()


@pytest.fixture(scope="session")
def portless_host(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Host]:
    """A host whose serial device is not there: its port never opens."""
    served = Host(tmp_path_factory.mktemp("portless"), None)
    served.start()
    yield served
    served.stop()


class Frames:
    """The emulator's frames from a mark on. A test that checks them first has the host ask
    the device a question (Get Moving State, MOVING_FRAME) and waits for it in the log: the
    serial line keeps order, so every frame sent before it is in the log by then."""

    def __init__(self, emulator: Emulator) -> None:
        self.emulator = emulator
        self.mark = len(emulator.frames())

    def reset(self) -> None:
        self.mark = len(self.emulator.frames())

    def new(self) -> list[str]:
        return self.emulator.frames()[self.mark:]


@pytest.fixture
def frames(emulator: Emulator) -> Frames:
    return Frames(emulator)


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem: pytest.Function) -> bool | None:
    """Runs ``async def`` tests on a fresh event loop, bounded so a hang fails the test."""
    if not inspect.iscoroutinefunction(pyfuncitem.obj):
        return None
    arguments = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}

    async def bounded() -> None:
        await asyncio.wait_for(pyfuncitem.obj(**arguments), 4 * DEADLINE_S)

    asyncio.run(bounded())
    return True
