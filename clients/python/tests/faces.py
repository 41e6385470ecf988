"""One way to drive either client from an async test: ``await do("move", 0, 1500)`` calls
the asyncio robot's method, or the blocking robot's on a worker thread."""

from __future__ import annotations

import asyncio
import contextlib
import functools
from typing import Any, AsyncIterator

import tessivo
import tessivo.sync

KINDS = ["async", "sync"]


def resolve(robot: Any, name: str) -> Any:
    return functools.reduce(getattr, name.split("."), robot)


class Face:
    def __init__(self, kind: str, robot: Any) -> None:
        self.kind = kind
        self.robot = robot

    async def __call__(self, method_name: str, /, *args: Any, **kwargs: Any) -> Any:
        method = resolve(self.robot, method_name)
        if self.kind == "sync":
            return await asyncio.to_thread(method, *args, **kwargs)
        return await method(*args, **kwargs)


@contextlib.asynccontextmanager
async def connected(kind: str, url: str, password: str | None, **options: Any) -> AsyncIterator[Face]:
    if kind == "sync":
        robot = tessivo.sync.Robot(url, password, **options)
        try:
            await asyncio.to_thread(robot.open)
            yield Face(kind, robot)
        finally:
            await asyncio.to_thread(robot.close)
    else:
        async with tessivo.Robot(url, password, **options) as robot:
            yield Face(kind, robot)


# A script that runs until it is stopped, serving calls between its short delays.
BUSY = "M 0 1300;\r\nN 32767;\r\n:top;\r\nD 20;\r\nG top;\r\nE"


@contextlib.asynccontextmanager
async def script_running(url: str, password: str, text: str = BUSY, name: str = "busy.ext") -> AsyncIterator[tessivo.Robot]:
    """A script running on the host, started (and at the end stopped) over a connection of
    its own, which it yields."""
    async with tessivo.Robot(url, password) as control:
        await control.scripts.save(name, text)
        async with control.events("script.started") as started:
            run = asyncio.ensure_future(control.scripts.run(name))
            await started.__anext__()
        try:
            yield control
        finally:
            await control.scripts.stop()
            result = await run
            assert result.outcome == "stopped", result
