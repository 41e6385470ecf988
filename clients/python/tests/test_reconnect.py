"""A dropped connection: raised without reconnect=True, taken up again with it after the
host restarts (on the same port), by both clients."""

from __future__ import annotations

import asyncio
import threading
from typing import Any, Iterator

import pytest

import tessivo
import tessivo.sync
from conftest import DEADLINE_S, PASSWORD, SENSOR, SENSOR_VALUE, Emulator, Host
from faces import BUSY


@pytest.fixture
def restartable(tmp_path: Any) -> Iterator[Host]:
    """A host of its own (on an emulator of its own), for tests that stop and restart it."""
    (tmp_path / "sim").mkdir()
    (tmp_path / "host").mkdir()
    sim = Emulator(tmp_path / "sim")
    served = Host(tmp_path / "host", sim.path)
    served.start()
    yield served
    served.stop()
    sim.stop()


async def test_without_reconnect_a_drop_raises_in_calls_and_streams(restartable: Host) -> None:
    async with tessivo.Robot(restartable.url, PASSWORD) as robot:
        await robot.scripts.save("busy.ext", BUSY)
        events = robot.events()
        async with robot.events("script.started") as started:
            run = asyncio.ensure_future(robot.scripts.run("busy.ext"))
            await started.next(DEADLINE_S)
        await asyncio.to_thread(restartable.kill)
        with pytest.raises(tessivo.ConnectionLost):
            await run  # in flight when the host went away
        with pytest.raises(tessivo.ConnectionLost):
            async for _ in events:
                pass
        with pytest.raises(tessivo.ConnectionLost):
            await robot.move(0, 1500)
        assert not robot.connected


@pytest.mark.parametrize("end", ["stop", "kill"])
async def test_with_reconnect_calls_and_streams_go_on_after_a_restart(end: str, restartable: Host) -> None:
    async with tessivo.Robot(restartable.url, PASSWORD, reconnect=True, retry_max=0.5) as robot:
        port = restartable.port
        events = robot.events("connection.*", "event.TargetSet")
        async with robot.readings([SENSOR], 0.1) as readings:
            assert (await readings.next(DEADLINE_S))[SENSOR] == SENSOR_VALUE
            await asyncio.to_thread(getattr(restartable, end))
            assert (await events.next(DEADLINE_S)).method == "connection.lost"
            call = asyncio.ensure_future(robot.move(0, 1600))  # waits for the new connection
            await asyncio.to_thread(restartable.start)
            assert restartable.port == port
            assert (await events.next(DEADLINE_S)).method == "connection.restored"
            assert await call == 1600
            assert (await events.next(DEADLINE_S)).params["us"] == 1600
            # The readings were subscribed again on the new connection.
            assert (await readings.next(DEADLINE_S))[SENSOR] == SENSOR_VALUE
        assert robot.connected


def test_the_sync_client_reconnects_with_its_callbacks(restartable: Host) -> None:
    with tessivo.sync.Robot.connect(restartable.url, PASSWORD, reconnect=True, retry_max=0.5) as robot:
        told: list[str] = []
        restored = threading.Event()

        def on_event(event: tessivo.Event) -> None:
            told.append(event.method)
            if event.method == "connection.restored":
                restored.set()

        subscription = robot.on_event(on_event, "connection.*")
        restartable.stop()
        restartable.start()
        assert restored.wait(DEADLINE_S)
        assert told == ["connection.lost", "connection.restored"]
        assert robot.move(0, 1700) == 1700
        subscription.cancel()


async def test_a_refused_password_after_a_restart_ends_the_streams(restartable: Host) -> None:
    async with tessivo.Robot(restartable.url, PASSWORD, reconnect=True, retry_max=0.5) as robot:
        events = robot.events("connection.*")
        await asyncio.to_thread(restartable.stop)
        assert (await events.next(DEADLINE_S)).method == "connection.lost"
        robot._password = "changed meanwhile"
        waiting = asyncio.ensure_future(robot.move(0, 1500))
        await asyncio.to_thread(restartable.start)
        with pytest.raises(tessivo.LoginRefused):
            await events.next(DEADLINE_S)
        with pytest.raises(tessivo.ConnectionLost):
            await waiting  # made while it reconnected
        with pytest.raises(tessivo.ConnectionLost):
            await robot.move(0, 1500)


async def test_closing_while_it_reconnects_ends_the_calls_waiting(restartable: Host) -> None:
    robot = await tessivo.Robot.connect(restartable.url, PASSWORD, reconnect=True, retry_max=0.5)
    events = robot.events("connection.*")
    await asyncio.to_thread(restartable.stop)
    assert (await events.next(DEADLINE_S)).method == "connection.lost"
    waiting = asyncio.ensure_future(robot.move(0, 1500))
    await asyncio.sleep(0)  # it waits for the new connection now
    await robot.close()
    with pytest.raises(tessivo.ConnectionLost):
        await waiting
    assert [e async for e in events] == []
