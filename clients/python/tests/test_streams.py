"""Events and readings while scripts run, and a stop during a long delay, by both clients."""

from __future__ import annotations

import asyncio
import threading
from typing import Any

import pytest

import tessivo
import tessivo.sync
from conftest import DEADLINE_S, DEVICE, MOVING_FRAME, PASSWORD, SENSOR, SENSOR_VALUE, target_frame, wait_until
from faces import connected

WAVE = "M 0 1200;\r\nD 20;\r\nM 0 1800;\r\nE"
LONG = "M 0 1300;\r\nD 32767;\r\nM 0 1900;\r\nE"


def told(events: list[tessivo.Event]) -> list[tuple[Any, ...]]:
    """The events of a run without its line notices, as (method, what, origin)."""
    out: list[tuple[Any, ...]] = []
    for e in events:
        if e.method == "script.started":
            out.append((e.method, e["name"], e.origin))
        elif e.method == "event.TargetSet":
            out.append((e.method, e.channel, e["us"], e.origin, e.sender))
        elif e.method == "script.ended":
            out.append((e.method, e["stopped"], e.origin))
    return out


EXPECTED_WAVE = [
    ("script.started", "wave.ext", "front-end"),
    ("event.TargetSet", 0, 1200, "script", "wave.ext"),
    ("event.TargetSet", 0, 1800, "script", "wave.ext"),
    ("script.ended", False, "front-end"),
]


async def test_events_and_readings_while_a_script_runs(host: Any) -> None:
    async with tessivo.Robot(host.url, PASSWORD) as robot:
        await robot.move(0, 1500)
        await robot.scripts.save("wave.ext", WAVE)
        async with robot.readings([0, SENSOR], 0.1) as readings:
            assert readings.channels == [0, SENSOR] and readings.interval >= 0.1
            first = await readings.__anext__()
            assert first[SENSOR] == SENSOR_VALUE and first.values[0] == 1500
            async with robot.events("script.*", "event.TargetSet") as events:
                assert (await robot.scripts.run("wave.ext")).finished
                seen = []
                async for event in events:
                    seen.append(event)
                    if event.method == "script.ended":
                        break
            assert told(seen) == EXPECTED_WAVE
            assert any(e.method == "script.line" and e["text"] == "Move 1 Servos/Motors" for e in seen)
            # The readings go on after the run and find channel 0 where the script left it.
            async for reading in readings:
                if reading[0] == 1800:
                    break
        assert robot._readings is None


async def test_an_event_stream_takes_only_the_methods_asked_for(host: Any) -> None:
    async with tessivo.Robot(host.url, PASSWORD) as robot:
        moves = robot.events("event.TargetSet")
        everything = robot.events()
        await robot.switch(5, True)
        await robot.move(0, 1450)
        assert (await moves.next(DEADLINE_S)).params["us"] == 1450
        assert [(await everything.next(DEADLINE_S)).method for _ in range(2)] == ["event.SwitchSet", "event.TargetSet"]


async def test_a_new_readings_stream_ends_the_last_one(host: Any) -> None:
    async with tessivo.Robot(host.url, PASSWORD) as robot:
        old = await robot.readings([SENSOR], 0.1).subscribe()
        new = await robot.readings([0], 0.1).subscribe()
        async for _ in old:
            pass  # ends
        assert (await new.next(DEADLINE_S)).values.keys() == {0}
        await new.aclose()


async def test_a_closed_robot_ends_its_streams(host: Any) -> None:
    robot = await tessivo.Robot.connect(host.url, PASSWORD)
    events = robot.events()
    await robot.close()
    assert [e async for e in events] == []
    with pytest.raises(tessivo.ConnectionLost):
        await robot.move(0, 1500)


STOPPERS = ["same connection", "another connection", "sync client", "stop_all"]


@pytest.mark.parametrize("stopper", STOPPERS)
async def test_a_stop_ends_a_script_during_a_long_delay(stopper: str, host: Any, frames: Any) -> None:
    kind = "sync" if stopper == "sync client" else "async"
    async with tessivo.Robot(host.url, PASSWORD) as robot, connected(kind, host.url, PASSWORD) as other:
        await robot.scripts.save("long.ext", LONG)
        async with robot.events("script.*", "event.TargetSet") as events:
            run = asyncio.ensure_future(robot.scripts.run("long.ext"))
            async for event in events:
                if event.method == "event.TargetSet" and event["us"] == 1300:
                    break
            # The script is in its delay now (or about to be): 32.767 s unless the stop ends it.
            if stopper == "same connection":
                assert await robot.scripts.stop() is True
            elif stopper == "stop_all":
                stopped = await other("stop_all")
                assert stopped.script_stopped
            else:
                assert await other("scripts.stop") is True
            result = await run
            assert result.outcome == "stopped"
            async for event in events:
                if event.method == "script.ended":
                    assert event["stopped"] is True
                    break
        assert target_frame(0, 1300) in frames.new()
        assert target_frame(0, 1900) not in frames.new()


def test_sync_callbacks_and_iterators_follow_a_script(host: Any) -> None:
    with tessivo.sync.Robot.connect(host.url, PASSWORD) as robot:
        robot.scripts.save("wave.ext", WAVE)
        seen: list[tessivo.Event] = []
        ended = threading.Event()
        after: list[tessivo.HostInfo] = []

        def on_event(event: tessivo.Event) -> None:
            seen.append(event)
            if event.method == "script.ended":
                after.append(robot.host_info())  # a callback may call the robot
                ended.set()

        readings: list[tessivo.Reading] = []
        enough = threading.Event()

        def on_reading(reading: tessivo.Reading) -> None:
            readings.append(reading)
            if len(readings) >= 2:
                enough.set()

        subscription = robot.on_event(on_event, "script.*", "event.TargetSet")
        watching = robot.on_readings(on_reading, [SENSOR], 0.1)
        with robot.events("event.TargetSet") as moves:
            assert robot.scripts.run("wave.ext").finished
            assert [moves.next(DEADLINE_S).params["us"] for _ in range(2)] == [1200, 1800]
        assert ended.wait(DEADLINE_S) and enough.wait(DEADLINE_S)
        subscription.cancel()
        watching.cancel()
        assert not subscription.active and not watching.active
        assert told(seen) == EXPECTED_WAVE
        assert after[0].script_running is False
        assert all(r[SENSOR] == SENSOR_VALUE for r in readings)
        count = len(readings)
        robot.move(0, 1500)
        assert robot.sensor(SENSOR) == SENSOR_VALUE
        assert len(readings) == count  # cancelled: no more calls


def test_the_sync_client_mirrors_every_method_of_the_asyncio_client() -> None:
    import inspect

    for async_cls, sync_cls in ((tessivo.Robot, tessivo.sync.Robot), (tessivo.Scripts, tessivo.sync.Scripts),
                                (tessivo.Poses, tessivo.sync.Poses), (tessivo.Sequences, tessivo.sync.Sequences)):
        for name, member in inspect.getmembers(async_cls, inspect.iscoroutinefunction):
            if name.startswith("_") or name in ("close",):
                continue
            mirror = getattr(sync_cls, name, None)
            assert mirror is not None, f"{sync_cls.__name__}.{name} is missing"
            assert mirror.__doc__ == member.__doc__, name
            assert list(inspect.signature(mirror).parameters) == list(inspect.signature(member).parameters), name
            assert not inspect.iscoroutinefunction(mirror)


async def two_poses(robot: tessivo.Robot) -> None:
    for name, (first, second) in (("low", (1200, 1300)), ("high", (1800, 1700))):
        await robot.move(0, first)
        await robot.move(1, second)
        await robot.poses.save(name, [0, 1])


async def test_a_sequence_plays_its_frames_and_tells_them(host: Any, frames: Any) -> None:
    async with tessivo.Robot(host.url, PASSWORD) as robot:
        await two_poses(robot)
        await robot.sequences.save("up-down", [("low", 0), ("high", 30), ("low", 0)])
        await robot.moving(DEVICE)
        wait_until(lambda: frames.new()[-1:] == [MOVING_FRAME], "the poses' moves")
        frames.reset()
        async with robot.events("sequence.*") as events:
            assert await robot.sequences.play("up-down") == tessivo.Playing("up-down", 3, False)
            seen = []
            async for event in events:
                seen.append((event.method, event.get("index"), event.get("pose"), event.get("stopped")))
                if event.method == "sequence.ended":
                    break
        assert seen == [("sequence.started", None, None, None), ("sequence.frame", 0, "low", None),
                        ("sequence.frame", 1, "high", None), ("sequence.frame", 2, "low", None),
                        ("sequence.ended", None, None, False)]
        await robot.moving(DEVICE)
        wait_until(lambda: MOVING_FRAME in frames.new(), "the sequence's frames")
        assert frames.new() == [target_frame(0, 1200), target_frame(1, 1300), target_frame(0, 1800),
                                target_frame(1, 1700), target_frame(0, 1200), target_frame(1, 1300), MOVING_FRAME]


@pytest.mark.parametrize("stop", ["sequences.stop", "stop_all"])
async def test_a_looping_sequence_plays_until_stopped(stop: str, host: Any) -> None:
    async with tessivo.Robot(host.url, PASSWORD) as robot:
        await two_poses(robot)
        await robot.sequences.save("loop", [("low", 20), ("high", 20)])
        async with robot.events("sequence.*") as events:
            await robot.sequences.play("loop", loop=True)
            frames_told = 0
            async for event in events:
                if event.method == "sequence.frame":
                    frames_told += 1
                if frames_told == 5:  # round again, and on
                    break
            if stop == "stop_all":
                assert (await robot.stop_all()).script_stopped is False
            else:
                assert await robot.sequences.stop() is True
            async for event in events:
                if event.method == "sequence.ended":
                    assert event["stopped"] is True
                    break
        assert await robot.sequences.stop() is False
