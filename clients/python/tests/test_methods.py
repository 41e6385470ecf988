"""Every method of the client once against the real host, by both clients: the answer as
Python values, and the frames that reached the emulator."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

import tessivo
from conftest import DEVICE, MOVING_FRAME, PASSWORD, SENSOR, SENSOR_VALUE, SWITCH, target_frame, value_frame, wait_until
from faces import KINDS, connected

WAVE = "M 0 1200;\r\nD 20;\r\nM 0 1800;\r\nE"


@dataclass
class Case:
    name: str
    method: str
    args: tuple[Any, ...] = ()
    kwargs: dict[str, Any] = field(default_factory=dict)
    check: Callable[[Any], bool] = lambda result: True
    frames: list[str] | Callable[[Any], list[str]] = field(default_factory=list)
    setup: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = field(default_factory=list)


def step(method: str, *args: Any, **kwargs: Any) -> tuple[str, tuple[Any, ...], dict[str, Any]]:
    return (method, args, kwargs)


CASES = [
    Case("host_info", "host_info",
         check=lambda r: isinstance(r, tessivo.HostInfo) and r.timing == "fast" and r.port_open and DEVICE in r.devices),
    Case("channels", "channels",
         check=lambda r: len(r) == 24 and r[SENSOR].type is tessivo.ChannelType.SENSOR and r[SWITCH].is_switch
         and r[0].is_servo and r[0].range == (100, 2400) and isinstance(r[0].options, tessivo.ChannelOptions)),
    Case("move", "move", (0, 1500), check=lambda r: r == 1500.0, frames=[target_frame(0, 1500)]),
    Case("move clamped by the channel's range", "move", (6, 2300), check=lambda r: r == 2000.0,
         frames=[target_frame(6, 2000)], setup=[step("set_channel_options", 6, min_us=1000, max_us=2000)]),
    Case("speed", "speed", (1, 20), check=lambda r: r == 20, frames=[value_frame(0x07, 1, 20)]),
    Case("acceleration", "acceleration", (1, 200), check=lambda r: r == 200, frames=[value_frame(0x09, 1, 200)]),
    Case("position", "position", (2,), check=lambda r: r == 1600.0, frames=[f"AA 0C 10 02"],
         setup=[step("move", 2, 1600)]),
    Case("sensor", "sensor", (SENSOR,), check=lambda r: r == float(SENSOR_VALUE), frames=[f"AA 0C 10 {SENSOR:02X}"]),
    Case("switch on", "switch", (SWITCH, True), check=lambda r: r is True, frames=[target_frame(SWITCH, 1800)]),
    Case("switch off", "switch", (SWITCH, False), check=lambda r: r is False, frames=[target_frame(SWITCH, 901)]),
    Case("home", "home", (DEVICE,), check=lambda r: r is None, frames=["AA 0C 22"]),
    Case("home_channels", "home_channels", check=lambda r: r == [3], frames=[target_frame(3, 1250)],
         setup=[step("set_channel_options", 3, home_us=1250)]),
    Case("moving", "moving", (DEVICE,), check=lambda r: r is False, frames=[MOVING_FRAME]),
    Case("errors", "errors", (DEVICE,), check=lambda r: r.device == DEVICE and r.bits == 0 and not r,
         frames=["AA 0C 21"], setup=[step("errors", DEVICE)]),
    Case("channel_options", "channel_options", (7,), check=lambda r: r == tessivo.ChannelOptions(name="wrist")
         , setup=[step("set_channel_options", 7, name="wrist")]),
    Case("set_channel_options", "set_channel_options", (8,), {"name": "elbow", "min_us": 900, "max_us": 2100},
         check=lambda r: isinstance(r, tessivo.Channel) and r.name == "elbow" and r.range == (900, 2100)),
    Case("sensor_log", "sensor_log", (1,), check=lambda r: len(r) == 1 and r[0].endswith(f",{SENSOR},{SENSOR_VALUE}"),
         setup=[step("sensor", SENSOR)]),
    Case("scripts.save", "scripts.save", ("wave.ext", WAVE), check=lambda r: r == len(WAVE)),
    Case("scripts.get", "scripts.get", ("wave.ext",), check=lambda r: r == WAVE,
         setup=[step("scripts.save", "wave.ext", WAVE)]),
    Case("scripts.list", "scripts.list", check=lambda r: "wave.ext" in r.files and len(r.slots) == 6 and not r.running,
         setup=[step("scripts.save", "wave.ext", WAVE)]),
    Case("scripts.compile", "scripts.compile", ("wave.ext",),
         check=lambda r: r.compiled and r.lines == 4 and r.statements == 4
         and r.listing.startswith("1. <M 0 1200;> Move 1 Servos/Motors\r\n"),
         setup=[step("scripts.save", "wave.ext", WAVE)]),
    Case("scripts.run", "scripts.run", ("wave.ext",), check=lambda r: r.finished and r.name == "wave.ext",
         frames=[target_frame(0, 1200), target_frame(0, 1800)], setup=[step("scripts.save", "wave.ext", WAVE)]),
    Case("scripts.run not compiled", "scripts.run", ("broken.ext",),
         check=lambda r: r.outcome == "not compiled" and "Move 1 Servos/Motors" in (r.listing or ""),
         setup=[step("scripts.save", "broken.ext", "M 0 1000;\r\nQ 9;\r\n")]),
    Case("scripts.stop with nothing running", "scripts.stop", check=lambda r: r is False),
    Case("stop_all", "stop_all", check=lambda r: r.script_stopped is False and 0 in r.channels and SENSOR not in r.channels
         and SWITCH not in r.channels, frames=lambda r: [target_frame(c, 0) for c in r.channels],
         setup=[step("move", 0, 1500)]),
    Case("enable off", "enable", (2, False), check=lambda r: r == tessivo.ChannelEnabled(2, False, 0),
         frames=[target_frame(2, 0)], setup=[step("move", 2, 1700)]),
    Case("enable on at the last target", "enable", (2, True), check=lambda r: r == tessivo.ChannelEnabled(2, True, 1700),
         frames=[target_frame(2, 1700)], setup=[step("move", 2, 1700), step("enable", 2, False)]),
    Case("enable on at a target", "enable", (2, True, 1650), check=lambda r: r.us == 1650,
         frames=[target_frame(2, 1650)], setup=[step("enable", 2, False)]),
    Case("poses.save", "poses.save", ("raise", [0, 1]), check=lambda r: r == tessivo.Pose("raise", {0: 1200, 1: 1300}),
         setup=[step("move", 0, 1200), step("move", 1, 1300)]),
    Case("poses.list", "poses.list", check=lambda r: tessivo.Pose("raise", {0: 1200, 1: 1300}) in r,
         setup=[step("move", 0, 1200), step("move", 1, 1300), step("poses.save", "raise", [0, 1])]),
    Case("poses.apply", "poses.apply", ("raise",), check=lambda r: r.name == "raise",
         frames=[target_frame(0, 1200), target_frame(1, 1300)],
         setup=[step("move", 0, 1200), step("move", 1, 1300), step("poses.save", "raise", [0, 1]),
                step("move", 0, 1500), step("move", 1, 1500)]),
    Case("poses.delete", "poses.delete", ("gone",), check=lambda r: r is None,
         setup=[step("move", 0, 1200), step("poses.save", "gone", [0])]),
    Case("sequences.save", "sequences.save", ("nod", [("raise", 100), tessivo.SequenceFrame("raise", 0)]),
         check=lambda r: r == tessivo.Sequence("nod", [tessivo.SequenceFrame("raise", 100), tessivo.SequenceFrame("raise", 0)]),
         setup=[step("move", 0, 1200), step("move", 1, 1300), step("poses.save", "raise", [0, 1])]),
    Case("sequences.list", "sequences.list", check=lambda r: "nod" in [s.name for s in r],
         setup=[step("move", 0, 1200), step("move", 1, 1300), step("poses.save", "raise", [0, 1]),
                step("sequences.save", "nod", [("raise", 100)])]),
    Case("sequences.export", "sequences.export", ("nod", "nod.ext"), {"replace": True},
         check=lambda r: r == tessivo.ExportResult("K 12;\r\nM 0 1200 1 1300;\r\nD 100;\r\nE\r\n", "nod.ext"),
         setup=[step("move", 0, 1200), step("move", 1, 1300), step("poses.save", "raise", [0, 1]),
                step("sequences.save", "nod", [("raise", 100)])]),
    Case("sequences.delete", "sequences.delete", ("gone",), check=lambda r: r is None,
         setup=[step("move", 0, 1200), step("move", 1, 1300), step("poses.save", "raise", [0, 1]),
                step("sequences.save", "gone", [("raise", 100)])]),
    Case("sequences.stop with nothing playing", "sequences.stop", check=lambda r: r is False),
    Case("call", "call", ("channel.move", {"channel": 0, "us": 1400}), check=lambda r: r == {"channel": 0, "us": 1400},
         frames=[target_frame(0, 1400)]),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
async def test_method(case: Case, kind: str, host: Any, frames: Any) -> None:
    async with connected(kind, host.url, PASSWORD) as do:
        for method, args, kwargs in case.setup:
            await do(method, *args, **kwargs)
        # Every frame of the setup is in the log once the device answered a question after it.
        await do("moving", DEVICE)
        wait_until(lambda: frames.new() and frames.new()[-1] == MOVING_FRAME, "the setup's frames")
        frames.reset()
        result = await do(case.method, *case.args, **case.kwargs)
        assert case.check(result), f"{case.method} answered {result!r}"
        await do("moving", DEVICE)
        wait_until(lambda: MOVING_FRAME in frames.new(), "the frames")
        expected = case.frames(result) if callable(case.frames) else case.frames
        assert frames.new() == expected + [MOVING_FRAME]


@pytest.mark.parametrize("window", [1, 16])
async def test_calls_from_many_tasks_are_pipelined_and_served_in_order(window: int, host: Any, frames: Any) -> None:
    import asyncio

    targets = [1000 + 7 * i for i in range(60)]
    async with tessivo.Robot(host.url, PASSWORD, window=window) as robot:
        await robot.moving(DEVICE)
        wait_until(lambda: frames.new()[-1:] == [MOVING_FRAME], "the frames before")
        frames.reset()
        assert await asyncio.gather(*(robot.move(0, us) for us in targets)) == targets
        await robot.moving(DEVICE)
        wait_until(lambda: MOVING_FRAME in frames.new(), "the frames")
        assert frames.new() == [target_frame(0, us) for us in targets] + [MOVING_FRAME]
