"""The blocking client for scripts and notebooks: the asyncio :class:`tessivo.Robot` run on
an event loop of its own in a background thread.

::

    from tessivo.sync import Robot

    with Robot.connect("ws://127.0.0.1:8080/rpc", password) as robot:
        robot.move(0, 1500)
        print(robot.sensor(4))
        robot.on_event(print, "script.*")
        robot.scripts.run("wave.ext")

Every method is the asyncio client's, with the same parameters, answers and exceptions;
streams are iterators (``for event in robot.events():``) or callbacks (:meth:`Robot.on_event`,
:meth:`Robot.on_readings`), which run on a thread of their own and may call the robot.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import logging
import threading
from types import EllipsisType
from typing import Any, Callable, Coroutine, Generic, Iterable, Iterator, List, Mapping, TypeVar

from . import client as _client
from .errors import ConnectionLost, TessivoError
from .models import (
    Channel,
    ChannelEnabled,
    ChannelOptions,
    CompileResult,
    DeviceErrors,
    Event,
    ExportResult,
    HostInfo,
    Playing,
    Pose,
    Reading,
    RunResult,
    ScriptList,
    Sequence,
    SequenceFrame,
    StopAllResult,
)

__all__ = ["Robot", "Stream", "Subscription"]

log = logging.getLogger("tessivo")

T = TypeVar("T")
F = TypeVar("F", bound=Callable[..., Any])


def _as(original: Callable[..., Any]) -> Callable[[F], F]:
    """Gives a blocking method the docstring of the asyncio method it runs."""

    def take(method: F) -> F:
        method.__doc__ = original.__doc__
        return method

    return take


class _Loop:
    """An event loop on a daemon thread; coroutines are run on it and waited for."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._serve, name="tessivo-loop", daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()
        self.loop.close()

    def run(self, coroutine: Coroutine[Any, Any, T]) -> T:
        if threading.current_thread() is self._thread:
            coroutine.close()
            raise RuntimeError("a blocking tessivo call from the client's own loop would never end")
        if self.loop.is_closed() or not self._thread.is_alive():
            coroutine.close()
            raise ConnectionLost("the robot is closed")
        future = asyncio.run_coroutine_threadsafe(coroutine, self.loop)
        try:
            return future.result()
        except KeyboardInterrupt:
            future.cancel()
            raise
        except concurrent.futures.CancelledError:
            raise TessivoError("the call was cancelled") from None

    def stop(self) -> None:
        if self.loop.is_running():
            self.loop.call_soon_threadsafe(self.loop.stop)
            if threading.current_thread() is not self._thread:
                self._thread.join(5)


_DONE = object()


async def _step(stream: Any, timeout: float | None) -> Any:
    try:
        if timeout is None:
            return await stream.__anext__()
        return await stream.next(timeout)
    except StopAsyncIteration:
        return _DONE


class Stream(Generic[T]):
    """A blocking iterator over an event or readings stream: ``for event in
    robot.events():``. Ends when the robot is closed or :meth:`close` is called; raises
    :class:`~tessivo.ConnectionLost` when the connection drops (unless the robot
    reconnects)."""

    def __init__(self, loop: _Loop, stream: Any) -> None:
        self._loop = loop
        self._stream = stream

    @property
    def channels(self) -> List[int]:
        """The channels granted (a readings stream, once subscribed)."""
        return list(self._stream.channels)

    @property
    def interval(self) -> float:
        """The interval granted in seconds (a readings stream, once subscribed)."""
        return float(self._stream.interval)

    def __iter__(self) -> "Stream[T]":
        return self

    def __next__(self) -> T:
        item = self._loop.run(_step(self._stream, None))
        if item is _DONE:
            raise StopIteration
        return item  # type: ignore[no-any-return]

    def next(self, timeout: float | None = None) -> T:
        """The next item; :class:`~tessivo.CallTimeout` when none comes within ``timeout``
        seconds, StopIteration when the stream has ended."""
        item = self._loop.run(_step(self._stream, timeout))
        if item is _DONE:
            raise StopIteration
        return item  # type: ignore[no-any-return]

    def close(self) -> None:
        """End the stream (and a readings subscription)."""
        self._loop.run(self._stream.aclose())

    def __enter__(self) -> "Stream[T]":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Subscription:
    """A callback fed from a stream on a thread of its own; :meth:`cancel` ends it.

    An exception of the callback is logged and the stream goes on; when the stream fails
    (the connection dropped) ``on_error`` is called with the exception, if given."""

    def __init__(
        self,
        stream: Stream[Any],
        callback: Callable[[Any], None],
        on_error: Callable[[BaseException], None] | None,
    ) -> None:
        self._stream = stream
        self._callback = callback
        self._on_error = on_error
        self._thread = threading.Thread(target=self._serve, name="tessivo-callback", daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        try:
            for item in self._stream:
                try:
                    self._callback(item)
                except Exception:
                    log.exception("tessivo: a callback failed")
        except TessivoError as e:
            if self._on_error is not None:
                self._on_error(e)
            else:
                log.warning("tessivo: a subscription ended: %s", e)

    @property
    def active(self) -> bool:
        return self._thread.is_alive()

    def cancel(self) -> None:
        """End the subscription; the callback is not called again once this returns
        (unless it is called from the callback itself)."""
        try:
            self._stream.close()
        except TessivoError:
            pass
        if threading.current_thread() is not self._thread:
            self._thread.join(10)


class Scripts:
    """The host's script files: ``robot.scripts.run("wave.ext")``."""

    def __init__(self, robot: "Robot") -> None:
        self._run = robot._run
        self._async = robot._robot.scripts

    @_as(_client.Scripts.list)
    def list(self, *, wait: bool = False) -> ScriptList:
        return self._run(self._async.list(wait=wait))

    @_as(_client.Scripts.get)
    def get(self, name: str, *, wait: bool = False) -> str:
        return self._run(self._async.get(name, wait=wait))

    @_as(_client.Scripts.save)
    def save(self, name: str, text: str, *, wait: bool = False) -> int:
        return self._run(self._async.save(name, text, wait=wait))

    @_as(_client.Scripts.compile)
    def compile(self, name: str, *, wait: bool = False) -> CompileResult:
        return self._run(self._async.compile(name, wait=wait))

    @_as(_client.Scripts.run)
    def run(self, name: str | None = None, *, slot: int | None = None, wait: bool = False) -> RunResult:
        return self._run(self._async.run(name, slot=slot, wait=wait))

    @_as(_client.Scripts.stop)
    def stop(self) -> bool:
        return self._run(self._async.stop())


class Poses:
    """Poses kept by the host, shared with every front-end: ``robot.poses.apply("rest")``."""

    def __init__(self, robot: "Robot") -> None:
        self._run = robot._run
        self._async = robot._robot.poses

    @_as(_client.Poses.list)
    def list(self, *, wait: bool = False) -> List[Pose]:
        return self._run(self._async.list(wait=wait))

    @_as(_client.Poses.save)
    def save(self, name: str, channels: Iterable[int] | None = None, *, wait: bool = False) -> Pose:
        return self._run(self._async.save(name, channels, wait=wait))

    @_as(_client.Poses.delete)
    def delete(self, name: str, *, wait: bool = False) -> None:
        return self._run(self._async.delete(name, wait=wait))

    @_as(_client.Poses.apply)
    def apply(self, name: str, ms: int | None = None, *, wait: bool = False) -> Pose:
        return self._run(self._async.apply(name, ms, wait=wait))


class Sequences:
    """Sequences of poses kept by the host: ``robot.sequences.play("wave")``."""

    def __init__(self, robot: "Robot") -> None:
        self._run = robot._run
        self._async = robot._robot.sequences

    @_as(_client.Sequences.list)
    def list(self, *, wait: bool = False) -> List[Sequence]:
        return self._run(self._async.list(wait=wait))

    @_as(_client.Sequences.save)
    def save(self, name: str, frames: Iterable[SequenceFrame | tuple[str, int]], *, wait: bool = False) -> Sequence:
        return self._run(self._async.save(name, frames, wait=wait))

    @_as(_client.Sequences.delete)
    def delete(self, name: str, *, wait: bool = False) -> None:
        return self._run(self._async.delete(name, wait=wait))

    @_as(_client.Sequences.play)
    def play(self, name: str, loop: bool = False, *, wait: bool = False) -> Playing:
        return self._run(self._async.play(name, loop, wait=wait))

    @_as(_client.Sequences.stop)
    def stop(self, *, wait: bool = False) -> bool:
        return self._run(self._async.stop(wait=wait))

    @_as(_client.Sequences.export)
    def export(self, name: str, script: str | None = None, *, replace: bool = False,
               wait: bool = False) -> ExportResult:
        return self._run(self._async.export(name, script, replace=replace, wait=wait))


class Robot:
    """The blocking face of :class:`tessivo.Robot`: the same methods, parameters and
    exceptions, each call waiting for its answer. Safe to call from several threads."""

    def __init__(self, url: str, password: str | None = None, **options: Any) -> None:
        self._robot = _client.Robot(url, password, **options)
        self._loop = _Loop()
        self.scripts = Scripts(self)
        self.poses = Poses(self)
        self.sequences = Sequences(self)

    def _run(self, coroutine: Coroutine[Any, Any, T]) -> T:
        return self._loop.run(coroutine)

    @classmethod
    def connect(cls, url: str, password: str, **options: Any) -> "Robot":
        """Connect to ``url`` and log in with ``password``; usable as ``with
        Robot.connect(...) as robot:``. ``options`` are those of :class:`tessivo.Robot`
        (``reconnect``, ``timeout``, ``window``, ...)."""
        robot = cls(url, password, **options)
        try:
            robot.open()
        except BaseException:
            robot._loop.stop()
            raise
        return robot

    @property
    def url(self) -> str:
        return self._robot.url

    @property
    def connected(self) -> bool:
        return self._robot.connected

    @property
    def asyncio_robot(self) -> _client.Robot:
        """The asyncio robot underneath (its coroutines run on this client's loop)."""
        return self._robot

    @_as(_client.Robot.open)
    def open(self) -> None:
        self._run(self._robot.open())

    @_as(_client.Robot.login)
    def login(self, password: str) -> None:
        self._run(self._robot.login(password))

    def close(self) -> None:
        """Close the connection and the client's loop thread."""
        if self._loop.loop.is_running():
            self._run(self._robot.close())
        self._loop.stop()

    def __enter__(self) -> "Robot":
        if not self._robot.connected:
            self.open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @_as(_client.Robot.call)
    def call(self, method: str, params: Mapping[str, Any] | None = None, *, wait: bool = False,
             timeout: float | None | EllipsisType = ...) -> Any:
        return self._run(self._robot.call(method, params, wait=wait, timeout=timeout))

    @_as(_client.Robot.host_info)
    def host_info(self, *, wait: bool = False) -> HostInfo:
        return self._run(self._robot.host_info(wait=wait))

    @_as(_client.Robot.channels)
    def channels(self, *, wait: bool = False) -> List[Channel]:
        return self._run(self._robot.channels(wait=wait))

    @_as(_client.Robot.move)
    def move(self, channel: int, us: int, *, wait: bool = False) -> float:
        return self._run(self._robot.move(channel, us, wait=wait))

    @_as(_client.Robot.speed)
    def speed(self, channel: int, speed: int, *, wait: bool = False) -> int:
        return self._run(self._robot.speed(channel, speed, wait=wait))

    @_as(_client.Robot.acceleration)
    def acceleration(self, channel: int, acceleration: int, *, wait: bool = False) -> int:
        return self._run(self._robot.acceleration(channel, acceleration, wait=wait))

    @_as(_client.Robot.position)
    def position(self, channel: int, *, wait: bool = False) -> float | None:
        return self._run(self._robot.position(channel, wait=wait))

    @_as(_client.Robot.sensor)
    def sensor(self, channel: int, *, wait: bool = False) -> float | None:
        return self._run(self._robot.sensor(channel, wait=wait))

    @_as(_client.Robot.switch)
    def switch(self, channel: int, on: bool, *, wait: bool = False) -> bool:
        return self._run(self._robot.switch(channel, on, wait=wait))

    @_as(_client.Robot.home)
    def home(self, device: int, *, wait: bool = False) -> None:
        return self._run(self._robot.home(device, wait=wait))

    @_as(_client.Robot.home_channels)
    def home_channels(self, *, wait: bool = False) -> List[int]:
        return self._run(self._robot.home_channels(wait=wait))

    @_as(_client.Robot.moving)
    def moving(self, device: int, *, wait: bool = False) -> bool | None:
        return self._run(self._robot.moving(device, wait=wait))

    @_as(_client.Robot.errors)
    def errors(self, device: int, *, wait: bool = False) -> DeviceErrors:
        return self._run(self._robot.errors(device, wait=wait))

    @_as(_client.Robot.channel_options)
    def channel_options(self, channel: int, *, wait: bool = False) -> ChannelOptions:
        return self._run(self._robot.channel_options(channel, wait=wait))

    @_as(_client.Robot.set_channel_options)
    def set_channel_options(
        self,
        channel: int,
        *,
        name: str | None = None,
        min_us: int | None = None,
        max_us: int | None = None,
        home_us: int | None = None,
        speed: int | None = None,
        acceleration: int | None = None,
        wait: bool = False,
    ) -> Channel:
        return self._run(self._robot.set_channel_options(
            channel, name=name, min_us=min_us, max_us=max_us, home_us=home_us, speed=speed,
            acceleration=acceleration, wait=wait))

    @_as(_client.Robot.sensor_log)
    def sensor_log(self, lines: int = 50, *, wait: bool = False) -> List[str]:
        return self._run(self._robot.sensor_log(lines, wait=wait))

    @_as(_client.Robot.stop_all)
    def stop_all(self) -> StopAllResult:
        return self._run(self._robot.stop_all())

    @_as(_client.Robot.enable)
    def enable(self, channel: int, on: bool, us: int | None = None, *, wait: bool = False) -> ChannelEnabled:
        return self._run(self._robot.enable(channel, on, us, wait=wait))

    def events(self, *methods: str) -> Stream[Event]:
        """The host's notifications from now on as a blocking iterator, optionally only
        those whose method matches one of ``methods`` (``"script.*"``)."""
        return Stream(self._loop, self._run(_make_events(self._robot, methods)))

    def readings(self, channels: Iterable[int], interval: float = 1.0) -> Stream[Reading]:
        """Readings of ``channels`` every ``interval`` seconds as a blocking iterator;
        subscribed at once (``channels``/``interval`` tell what was granted), ended by
        ``close()`` or the end of a ``with`` block."""
        stream = self._run(_make_readings(self._robot, list(channels), interval))
        return Stream(self._loop, stream)

    def on_event(
        self,
        callback: Callable[[Event], None],
        *methods: str,
        on_error: Callable[[BaseException], None] | None = None,
    ) -> Subscription:
        """Call ``callback(event)`` for each notification (whose method matches one of
        ``methods``, when given) on a thread of its own, until ``cancel()``."""
        return Subscription(self.events(*methods), callback, on_error)

    def on_readings(
        self,
        callback: Callable[[Reading], None],
        channels: Iterable[int],
        interval: float = 1.0,
        *,
        on_error: Callable[[BaseException], None] | None = None,
    ) -> Subscription:
        """Call ``callback(reading)`` for each reading of ``channels``, every ``interval``
        seconds, on a thread of its own, until ``cancel()``."""
        return Subscription(self.readings(channels, interval), callback, on_error)


async def _make_events(robot: _client.Robot, methods: tuple[str, ...]) -> _client.EventStream:
    return robot.events(*methods)


async def _make_readings(robot: _client.Robot, channels: List[int], interval: float) -> _client.ReadingStream:
    return await robot.readings(channels, interval).subscribe()
