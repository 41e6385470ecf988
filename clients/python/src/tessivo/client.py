"""The asyncio client: :class:`Robot`, one WebSocket to a tessivo host's JSON-RPC API."""

from __future__ import annotations

import asyncio
import collections
import fnmatch
import itertools
import json
import logging
import ssl as _ssl
from types import EllipsisType
from typing import Any, Generator, Iterable, List, Mapping
from urllib.parse import urlsplit, urlunsplit

import websockets.exceptions

# Debian 12 ships websockets 10.4: its asyncio client is this one.
from websockets.legacy.client import connect as _websocket_connect

from . import errors
from .errors import CallTimeout, ConnectionLost, LoginRefused, TessivoError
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

__all__ = ["Robot", "EventStream", "ReadingStream", "Scripts", "Poses", "Sequences", "DEFAULT_PORT"]

log = logging.getLogger("tessivo")

DEFAULT_PORT = 8080
# The host lets 32 calls of one connection wait; staying below leaves room for a stop.
DEFAULT_WINDOW = 16
# Answers (a script's text, a listing) may be longer than the host takes in a request.
MAX_ANSWER_BYTES = 64 * 1024 * 1024
# What a stream keeps for a reader that falls behind; older items go first.
STREAM_BUFFER = 10000

# Methods whose answer comes when a script has run: they are never timed out.
_UNTIMED = frozenset({"script.run"})


def websocket_url(url: str) -> str:
    """The API's WebSocket address for what a user typed: ``ws://host:port/rpc`` as it is,
    ``http(s)://host:port`` or ``host:port`` (default port 8080) completed to it."""
    text = url.strip()
    if "://" not in text:
        text = "ws://" + text
    parts = urlsplit(text)
    scheme = {"http": "ws", "https": "wss", "ws": "ws", "wss": "wss"}.get(parts.scheme.lower())
    if scheme is None:
        raise ValueError(f"not a WebSocket or HTTP address: {url!r}")
    if not parts.hostname:
        raise ValueError(f"no host in {url!r}")
    netloc = parts.netloc
    if parts.port is None:
        netloc = f"{netloc}:{DEFAULT_PORT}" if scheme == "ws" else netloc
    path = parts.path if parts.path not in ("", "/") else "/rpc"
    return urlunsplit((scheme, netloc, path, parts.query, ""))


class _End:
    """The end of a stream: the robot was closed."""


_END = _End()


class _Stream:
    def __init__(self, robot: "Robot") -> None:
        self._robot = robot
        self._items: collections.deque[Any] = collections.deque(maxlen=STREAM_BUFFER)
        self._wake = asyncio.Event()
        self._closed = False
        self.dropped = 0
        """Items left out because the reader fell more than STREAM_BUFFER behind."""

    def _put(self, item: Any) -> None:
        if self._closed:
            return
        if len(self._items) == self._items.maxlen:
            self.dropped += 1
        self._items.append(item)
        self._wake.set()

    async def _next(self) -> Any:
        while True:
            if self._items:
                item = self._items.popleft()
                if isinstance(item, BaseException):
                    self._detach()
                    raise item
                if item is _END:
                    self._detach()
                    raise StopAsyncIteration
                return item
            if self._closed:
                raise StopAsyncIteration
            self._wake.clear()
            await self._wake.wait()

    def _detach(self) -> None:
        self._closed = True
        self._robot._streams.discard(self)


class EventStream(_Stream):
    """The host's notifications as they come: ``async for event in robot.events():``.

    Made by :meth:`Robot.events`; it takes notifications from the moment it is made, so
    nothing is missed between making it and the first ``async for``. Ends when the robot
    is closed or :meth:`aclose` is called; raises :class:`~tessivo.ConnectionLost` when the
    connection drops (unless the robot reconnects by itself).
    """

    def __init__(self, robot: "Robot", patterns: tuple[str, ...]) -> None:
        super().__init__(robot)
        self._patterns = patterns

    def _wants(self, method: str) -> bool:
        return not self._patterns or any(fnmatch.fnmatchcase(method, p) for p in self._patterns)

    def __aiter__(self) -> "EventStream":
        return self

    async def __anext__(self) -> Event:
        item: Event = await self._next()
        return item

    async def next(self, timeout: float | None = None) -> Event:
        """The next event; :class:`~tessivo.CallTimeout` when none comes within
        ``timeout`` seconds."""
        try:
            return await asyncio.wait_for(self.__anext__(), timeout)
        except asyncio.TimeoutError:
            raise CallTimeout(f"no event within {timeout} s") from None

    async def aclose(self) -> None:
        """Stop taking notifications."""
        self._detach()
        self._wake.set()

    async def __aenter__(self) -> "EventStream":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()


class ReadingStream(_Stream):
    """Readings of some channels at an interval: ``async for reading in
    robot.readings([0, 4], 0.5):``.

    The subscription is made at the first ``async for`` (or ``async with``) and ended by
    :meth:`aclose`, at the end of an ``async with`` block, or by the next readings stream of
    the same robot (the host keeps one subscription per connection). ``channels`` and
    ``interval`` are what the host granted once subscribed.
    """

    def __init__(self, robot: "Robot", channels: list[int], interval: float) -> None:
        super().__init__(robot)
        self.channels = channels
        self.interval = interval
        self._subscribed = False

    async def subscribe(self) -> "ReadingStream":
        """Subscribe now (done by the first ``async for`` otherwise)."""
        if not self._subscribed and not self._closed:
            await self._robot._subscribe_readings(self)
            self._subscribed = True
        return self

    def __aiter__(self) -> "ReadingStream":
        return self

    async def __anext__(self) -> Reading:
        await self.subscribe()
        item: Reading = await self._next()
        return item

    async def next(self, timeout: float | None = None) -> Reading:
        """The next reading; :class:`~tessivo.CallTimeout` when none comes within
        ``timeout`` seconds."""
        try:
            return await asyncio.wait_for(self.__anext__(), timeout)
        except asyncio.TimeoutError:
            raise CallTimeout(f"no reading within {timeout} s") from None

    async def aclose(self) -> None:
        """End the subscription."""
        was_closed = self._closed
        self._detach()
        self._wake.set()
        if not was_closed:
            await self._robot._unsubscribe_readings(self)

    async def __aenter__(self) -> "ReadingStream":
        return await self.subscribe()

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()


class _Link:
    """One WebSocket connection and the calls in flight on it."""

    def __init__(self, ws: Any) -> None:
        self.ws = ws
        self.pending: dict[int, tuple[asyncio.Future[Any], str]] = {}
        self.reader: asyncio.Task[None] | None = None
        self.logged_in = False


class _Connecting:
    """What :meth:`Robot.connect` returns: await it, or use it in ``async with``."""

    def __init__(self, robot: "Robot") -> None:
        self._robot = robot

    def __await__(self) -> Generator[Any, None, "Robot"]:
        return self._open().__await__()

    async def _open(self) -> "Robot":
        await self._robot.open()
        return self._robot

    async def __aenter__(self) -> "Robot":
        return await self._open()

    async def __aexit__(self, *exc: object) -> None:
        await self._robot.close()


class Robot:
    """A connection to a tessivo host's API (``ws://HOST:PORT/rpc``), logged in.

    ::

        async with tessivo.Robot.connect("ws://127.0.0.1:8080/rpc", password) as robot:
            await robot.move(0, 1500)
            print(await robot.sensor(4))

    Channels are wire channels 0..23, positions microseconds, devices Maestro device
    numbers. Every method raises a :class:`~tessivo.TessivoError`: the host's refusals as
    the class of their code (:class:`~tessivo.ChannelTypeError`,
    :class:`~tessivo.ScriptRunning`, ...). While a script runs the host refuses every call
    but a stop (:class:`~tessivo.ScriptRunning`); ``wait=True`` has it carried out after the
    script's end instead.

    Calls may be made from several tasks at once: up to ``window`` of them are in flight
    together and the host serves them in order. ``timeout`` (seconds, None: none) bounds the
    wait for each answer except a script run's and a ``wait=True`` call's.

    With ``reconnect=True`` a dropped connection is opened again (after 0.25 s, then twice
    as long each time up to ``retry_max`` seconds), logged in and the readings subscription
    made again; the event streams go on, with a ``connection.lost`` and a
    ``connection.restored`` event. Calls in flight when it dropped raise
    :class:`~tessivo.ConnectionLost` (the host may or may not have carried them out); calls
    made meanwhile wait for the new connection. Without it, a drop ends every stream with
    :class:`~tessivo.ConnectionLost`.
    """

    def __init__(
        self,
        url: str,
        password: str | None = None,
        *,
        reconnect: bool = False,
        timeout: float | None = 30.0,
        window: int = DEFAULT_WINDOW,
        open_timeout: float = 10.0,
        retry_max: float = 10.0,
        ssl: _ssl.SSLContext | None = None,
    ) -> None:
        if window < 1:
            raise ValueError("window must be at least 1")
        self.url = websocket_url(url)
        self._password = password
        self.reconnect = reconnect
        self.timeout = timeout
        self.open_timeout = open_timeout
        self.retry_max = retry_max
        self._ssl = ssl
        self._window_size = window
        self._window: asyncio.Semaphore | None = None
        self._ids = itertools.count(1)
        self._link: _Link | None = None
        self._ready: asyncio.Event | None = None
        self._streams: set[_Stream] = set()
        self._readings: ReadingStream | None = None
        self._closed = False
        self._failure: BaseException | None = None
        self._reconnecting: asyncio.Task[None] | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self.max_message_chars = 1048576
        self.scripts = Scripts(self)
        self.poses = Poses(self)
        self.sequences = Sequences(self)

    # -- connection -------------------------------------------------------------------

    @classmethod
    def connect(cls, url: str, password: str, **options: Any) -> _Connecting:
        """Connect to ``url`` and log in with ``password``. Await it (``robot = await
        Robot.connect(...)``) or use it as ``async with Robot.connect(...) as robot:``.
        ``options`` are those of :class:`Robot`."""
        return _Connecting(cls(url, password, **options))

    @property
    def connected(self) -> bool:
        """True while a connection is up (and logged in, when a password was given)."""
        link = self._link
        return link is not None and (link.logged_in or self._password is None)

    async def open(self) -> None:
        """Open the connection and, when the robot has a password, log in.

        Raises :class:`~tessivo.ConnectionLost` when the host cannot be reached or refuses
        the connection, :class:`~tessivo.LoginRefused` for a wrong password."""
        if self._link is not None:
            return
        self._loop = asyncio.get_running_loop()
        self._window = asyncio.Semaphore(self._window_size)
        self._ready = asyncio.Event()
        self._closed = False
        self._failure = None
        await self._open_link(self._password)

    async def _open_link(self, password: str | None) -> None:
        try:
            ws = await _websocket_connect(
                self.url,
                ssl=self._ssl,
                open_timeout=self.open_timeout,
                ping_interval=None,  # a host busy in a script wait answers no ping
                max_size=MAX_ANSWER_BYTES,
                max_queue=None,
                compression=None,
                close_timeout=2,
            )
        except websockets.exceptions.InvalidStatusCode as e:
            raise ConnectionLost(f"{self.url}: the host refused the connection (HTTP {e.status_code})") from e
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
            raise ConnectionLost(f"{self.url}: cannot connect: {e or type(e).__name__}") from e
        link = _Link(ws)
        link.reader = asyncio.ensure_future(self._read(link))
        if password is not None:
            try:
                await self._call_on(link, "login", {"password": password}, self.timeout)
            except BaseException:
                await self._drop_link(link)
                raise
            link.logged_in = True
        # Calls go out on the link only once it is logged in.
        self._link = link
        assert self._ready is not None
        self._ready.set()

    async def login(self, password: str) -> None:
        """Log in on a connection opened without a password (done by :meth:`connect`)."""
        link = await self._current_link()
        await self._call_on(link, "login", {"password": password}, self.timeout)
        link.logged_in = True
        self._password = password

    async def close(self) -> None:
        """Close the connection; every stream ends and calls in flight raise
        :class:`~tessivo.ConnectionLost`."""
        self._closed = True
        if self._reconnecting is not None:
            self._reconnecting.cancel()
            self._reconnecting = None
        link = self._link
        if link is not None:
            await self._drop_link(link)
        for stream in list(self._streams):
            stream._put(_END)
        self._streams.clear()
        self._readings = None
        if self._ready is not None:
            self._ready.set()  # calls waiting for a reconnect: they raise now

    async def _drop_link(self, link: _Link) -> None:
        if self._link is link:
            self._link = None
            if self._ready is not None:
                self._ready.clear()
        try:
            await link.ws.close()
        except Exception:  # closing what is broken anyway
            pass
        if link.reader is not None and link.reader is not asyncio.current_task():
            try:
                await link.reader
            except BaseException:
                pass
        self._fail_pending(link, ConnectionLost("the connection was closed"))

    @staticmethod
    def _fail_pending(link: _Link, error: BaseException) -> None:
        for future, method in link.pending.values():
            if not future.done():
                future.set_exception(ConnectionLost(f"{method}: {error}"))
        link.pending.clear()

    async def __aenter__(self) -> "Robot":
        await self.open()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def _read(self, link: _Link) -> None:
        reason = "the host closed the connection"
        try:
            async for message in link.ws:
                if isinstance(message, str):
                    self._dispatch(link, message)
        except websockets.exceptions.ConnectionClosed as e:
            reason = f"the connection dropped ({e.code}{' ' + e.reason if e.reason else ''})"
        except Exception as e:  # a broken socket: treated as the drop it is
            reason = f"the connection failed: {e}"
        self._fail_pending(link, ConnectionLost(reason))
        if self._link is link:
            self._link = None
            if self._ready is not None:
                self._ready.clear()
            self._lost(link, reason)

    def _lost(self, link: _Link, reason: str) -> None:
        if self._closed or self._reconnecting is not None:
            return
        if self.reconnect and link.logged_in:
            log.info("tessivo: %s; reconnecting", reason)
            self._publish_event(Event("connection.lost", {"reason": reason}))
            self._reconnecting = asyncio.ensure_future(self._reconnect_loop())
            return
        self._failure = ConnectionLost(reason)
        for stream in list(self._streams):
            stream._put(ConnectionLost(reason))

    async def _reconnect_loop(self) -> None:
        delay = 0.25
        while not self._closed:
            await asyncio.sleep(delay)
            delay = min(delay * 2, self.retry_max)
            try:
                await self._open_link(self._password)
            except LoginRefused as e:
                self._give_up(e)
                return
            except TessivoError as e:
                log.debug("tessivo: reconnect failed: %s", e)
                continue
            # Told before anything else goes out on the new connection (the calls waiting
            # for it resume at this task's next wait at the earliest).
            self._reconnecting = None
            self._publish_event(Event("connection.restored", {}))
            if self._readings is not None:
                try:
                    await self._subscribe_readings(self._readings)
                except TessivoError as e:
                    log.warning("tessivo: readings not subscribed again: %s", e)
            return

    def _give_up(self, error: BaseException) -> None:
        self._reconnecting = None
        self._failure = error
        if self._ready is not None:
            self._ready.set()  # calls waiting for the reconnect: they raise now
        for stream in list(self._streams):
            stream._put(error)

    def _dispatch(self, link: _Link, text: str) -> None:
        try:
            message = json.loads(text)
        except ValueError:
            log.warning("tessivo: the host sent what is not JSON: %.80r", text)
            return
        if not isinstance(message, dict):
            return
        ident = message.get("id")
        if "method" in message and ident is None and "result" not in message and "error" not in message:
            params = message.get("params")
            if not isinstance(params, dict):
                params = {}
            method = str(message["method"])
            if method == "readings":
                if self._readings is not None and self._readings._subscribed:
                    try:
                        self._readings._put(Reading.from_json(params))
                    except (TypeError, ValueError, KeyError):
                        log.warning("tessivo: a readings notification it cannot read: %.80r", text)
                return
            self._publish_event(Event(method, params))
            return
        entry = link.pending.pop(ident, None) if isinstance(ident, int) else None
        if entry is None:
            if "error" in message:
                log.warning("tessivo: an error answer to no call: %s", message.get("error"))
            return
        future, method = entry
        if future.done():
            return
        if "error" in message:
            future.set_exception(errors.error_from(message["error"], method))
        else:
            future.set_result(message.get("result"))

    def _publish_event(self, event: Event) -> None:
        for stream in list(self._streams):
            if isinstance(stream, EventStream) and stream._wants(event.method):
                stream._put(event)

    async def _current_link(self) -> _Link:
        while True:
            if self._closed:
                raise ConnectionLost("the robot is closed")
            if self._failure is not None:
                raise ConnectionLost(str(self._failure))
            if self._link is not None:
                return self._link
            if self._ready is None:
                raise ConnectionLost("not connected: open() the robot first")
            if self._reconnecting is None:
                raise ConnectionLost("not connected")
            await self._ready.wait()

    # -- calls ------------------------------------------------------------------------

    async def call(
        self,
        method: str,
        params: Mapping[str, Any] | None = None,
        *,
        wait: bool = False,
        timeout: float | None | EllipsisType = ...,
    ) -> Any:
        """Call an API method by its name (``"channel.move"``) with its named ``params`` and
        return the ``result`` as decoded JSON. ``wait=True`` waits for a running script's
        end; ``timeout`` overrides the robot's for this call (None: no bound; ``...``: the
        robot's ``timeout``, none for a script run and a ``wait=True`` call)."""
        params = dict(params or {})
        if wait:
            params["wait"] = True
        bound: float | None
        if isinstance(timeout, EllipsisType):
            bound = None if (wait or method in _UNTIMED) else self.timeout
        else:
            bound = timeout
        if self._window is None:
            raise ConnectionLost("not connected: open() the robot first")
        async with self._window:
            link = await self._current_link()
            return await self._call_on(link, method, params, bound)

    async def _call_on(self, link: _Link, method: str, params: dict[str, Any], timeout: float | None) -> Any:
        ident = next(self._ids)
        request = {"jsonrpc": "2.0", "id": ident, "method": method}
        if params:
            request["params"] = params
        text = json.dumps(request, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
        if len(text) > self.max_message_chars:
            # The host answers such a message with an error it cannot match to its call.
            raise errors.MessageTooLong(
                f"the request has {len(text)} characters, more than the host's {self.max_message_chars}",
                errors.MessageTooLong.code,
                method,
            )
        assert self._loop is not None
        future: asyncio.Future[Any] = self._loop.create_future()
        link.pending[ident] = (future, method)
        try:
            await link.ws.send(text)
        except websockets.exceptions.ConnectionClosed as e:
            link.pending.pop(ident, None)
            raise ConnectionLost(f"{method}: the connection dropped") from e
        try:
            return await asyncio.wait_for(asyncio.shield(future), timeout)
        except asyncio.TimeoutError:
            link.pending.pop(ident, None)
            raise CallTimeout(f"{method}: no answer within {timeout} s") from None
        finally:
            if not future.done():
                future.cancel()
                link.pending.pop(ident, None)

    # -- the host and its channels ------------------------------------------------------

    async def host_info(self, *, wait: bool = False) -> HostInfo:
        """The host and its control: versions, timing, serial state, TCP clients, the
        devices, whether a script runs."""
        info = HostInfo.from_json(await self.call("host.info", wait=wait))
        if info.max_message_chars > 0:
            self.max_message_chars = info.max_message_chars
        return info

    async def channels(self, *, wait: bool = False) -> List[Channel]:
        """The 24 channels with their type, device, port, name, options and range."""
        result = await self.call("channels.list", wait=wait)
        return [Channel.from_json(c) for c in result["channels"]]

    async def move(self, channel: int, us: int, *, wait: bool = False) -> float:
        """Move servo ``channel`` to ``us`` whole microseconds (0..32767; the control clamps
        it to the channel's range within 100..2400). Returns the target sent."""
        result = await self.call("channel.move", {"channel": channel, "us": us}, wait=wait)
        return float(result["us"])

    async def speed(self, channel: int, speed: int, *, wait: bool = False) -> int:
        """Limit servo ``channel``'s speed: 0..16383 in 0.25 µs per 10 ms, 0 = no limit."""
        result = await self.call("channel.speed", {"channel": channel, "speed": speed}, wait=wait)
        return int(result["speed"])

    async def acceleration(self, channel: int, acceleration: int, *, wait: bool = False) -> int:
        """Limit servo ``channel``'s acceleration: 0..255, 0 = no limit."""
        result = await self.call(
            "channel.acceleration", {"channel": channel, "acceleration": acceleration}, wait=wait
        )
        return int(result["acceleration"])

    async def position(self, channel: int, *, wait: bool = False) -> float | None:
        """Servo ``channel``'s position in microseconds (steps of 0.25), None when the
        controller did not answer. Moves nothing."""
        result = await self.call("channel.position", {"channel": channel}, wait=wait)
        us = result.get("us")
        return None if us is None else float(us)

    async def sensor(self, channel: int, *, wait: bool = False) -> float | None:
        """Sensor ``channel``'s reading, None when the controller did not answer. The
        reading goes to the host's sensor log."""
        result = await self.call("sensor.read", {"channel": channel}, wait=wait)
        value = result.get("value")
        return None if value is None else float(value)

    async def switch(self, channel: int, on: bool, *, wait: bool = False) -> bool:
        """Turn switch output ``channel`` on or off. Returns the state set."""
        result = await self.call("switch.set", {"channel": channel, "on": bool(on)}, wait=wait)
        return bool(result["on"])

    async def home(self, device: int, *, wait: bool = False) -> None:
        """Send every servo and output of Maestro ``device`` to the home position the board
        keeps (Go Home)."""
        await self.call("device.home", {"device": device}, wait=wait)

    async def home_channels(self, *, wait: bool = False) -> List[int]:
        """Move every servo with a ``home_us`` option there; returns those channels."""
        result = await self.call("channels.home", wait=wait)
        return [int(c) for c in result["channels"]]

    async def moving(self, device: int, *, wait: bool = False) -> bool | None:
        """Whether a servo of ``device`` still moves under a speed or acceleration limit;
        None when the device did not answer."""
        result = await self.call("device.moving", {"device": device}, wait=wait)
        moving = result.get("moving")
        return None if moving is None else bool(moving)

    async def errors(self, device: int, *, wait: bool = False) -> DeviceErrors:
        """Read (and so clear) ``device``'s error register."""
        return DeviceErrors.from_json(await self.call("device.errors", {"device": device}, wait=wait))

    async def channel_options(self, channel: int, *, wait: bool = False) -> ChannelOptions:
        """``channel``'s options: name, own range, home, speed and acceleration."""
        result = await self.call("channel.options", {"channel": channel}, wait=wait)
        return ChannelOptions.from_json(result.get("options", result))

    async def set_channel_options(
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
        """Change some of ``channel``'s options (the others stay); returns the channel.
        Values the control refuses (``min_us`` above ``max_us``, ...) raise
        :class:`~tessivo.Refused` and change nothing."""
        params: dict[str, Any] = {"channel": channel}
        for key, value in (
            ("name", name),
            ("min_us", min_us),
            ("max_us", max_us),
            ("home_us", home_us),
            ("speed", speed),
            ("acceleration", acceleration),
        ):
            if value is not None:
                params[key] = value
        return Channel.from_json(await self.call("channel.setOptions", params, wait=wait))

    async def sensor_log(self, lines: int = 50, *, wait: bool = False) -> List[str]:
        """The last ``lines`` (1..1000) lines of the host's sensor log."""
        result = await self.call("sensorLog.tail", {"lines": lines}, wait=wait)
        return [str(line) for line in result["lines"]]

    async def stop_all(self) -> StopAllResult:
        """Stop everything the control drives: the sequence playing, a running script (a
        delay ends at once) and the pulses of every servo channel (a target of 0: the servos
        go limp). Taken at once, also while a script runs.

        Not an emergency stop: it is a command over the serial line to a working board; a
        robot that can hurt someone needs a switch that cuts the servo power."""
        return StopAllResult.from_json(await self.call("robot.stopAll"))

    async def enable(self, channel: int, on: bool, us: int | None = None, *, wait: bool = False) -> ChannelEnabled:
        """Turn servo ``channel``'s pulses off (``on=False``: a target of 0) or on again:
        at ``us`` (1..32767) when given, else at the last target other than 0 it was sent
        (:class:`~tessivo.Refused` when it was never sent one). Returns the target sent."""
        params: dict[str, Any] = {"channel": channel, "on": bool(on)}
        if us is not None:
            params["us"] = us
        return ChannelEnabled.from_json(await self.call("channel.enable", params, wait=wait))

    # -- streams ----------------------------------------------------------------------

    def events(self, *methods: str) -> EventStream:
        """The host's notifications from now on, optionally only those whose method matches
        one of ``methods`` (names or patterns: ``"script.*"``, ``"event.TargetSet"``)::

            async for event in robot.events("script.*"):
                print(event.method, event.params)
        """
        if self._failure is not None:
            raise ConnectionLost(str(self._failure))
        stream = EventStream(self, methods)
        self._streams.add(stream)
        return stream

    def readings(self, channels: Iterable[int], interval: float = 1.0) -> ReadingStream:
        """Readings of servo and sensor ``channels`` every ``interval`` seconds (the host
        grants no less than its floor for the channels watched)::

            async with robot.readings([0, 4], 0.5) as stream:
                async for reading in stream:
                    print(reading.time, reading[4])
        """
        stream = ReadingStream(self, [int(c) for c in channels], float(interval))
        self._streams.add(stream)
        return stream

    async def _subscribe_readings(self, stream: ReadingStream) -> None:
        previous = self._readings
        self._readings = stream
        if previous is not None and previous is not stream:
            previous._put(_END)
        try:
            result = await self.call(
                "readings.subscribe",
                {"channels": stream.channels, "interval_ms": int(round(stream.interval * 1000))},
            )
        except BaseException:
            if self._readings is stream:
                self._readings = None
            raise
        stream.channels = [int(c) for c in result["channels"]]
        stream.interval = float(result["interval_ms"]) / 1000.0

    async def _unsubscribe_readings(self, stream: ReadingStream) -> None:
        if self._readings is not stream:
            return
        self._readings = None
        if self._link is not None and not self._closed:
            try:
                await self.call("readings.unsubscribe")
            except ConnectionLost:
                pass


class Scripts:
    """The host's script files: ``robot.scripts.run("wave.ext")``."""

    def __init__(self, robot: Robot) -> None:
        self._robot = robot

    async def list(self, *, wait: bool = False) -> ScriptList:
        """The script files of the working folder, the six slots and whether a script
        runs."""
        return ScriptList.from_json(await self._robot.call("scripts.list", wait=wait))

    async def get(self, name: str, *, wait: bool = False) -> str:
        """The text of script file ``name``, exactly as the file holds it."""
        result = await self._robot.call("script.get", {"name": name}, wait=wait)
        return str(result["text"])

    async def save(self, name: str, text: str, *, wait: bool = False) -> int:
        """Replace (or make) script file ``name`` with ``text`` (Latin-1, line ends as
        given); returns the bytes written."""
        result = await self._robot.call("script.save", {"name": name, "text": text}, wait=wait)
        return int(result["bytes"])

    async def compile(self, name: str, *, wait: bool = False) -> CompileResult:
        """Compile script file ``name``; the listing says what each line became."""
        return CompileResult.from_json(await self._robot.call("script.compile", {"name": name}, wait=wait))

    async def run(self, name: str | None = None, *, slot: int | None = None, wait: bool = False) -> RunResult:
        """Compile and run script file ``name`` (or the file of ``slot`` 0..5) to its end;
        returns how it ended. Not timed out: a script may run for long."""
        if (name is None) == (slot is None):
            raise ValueError("give a script name or a slot")
        params: dict[str, Any] = {"name": name} if name is not None else {"slot": slot}
        return RunResult.from_json(await self._robot.call("script.run", params, wait=wait))

    async def stop(self) -> bool:
        """Ask the running script, whoever started it, to stop before its next statement
        (taken at once, also during a delay). False when no script was running."""
        result = await self._robot.call("script.stop")
        return bool(result["stopping"])


class Poses:
    """Poses (the targets of some servo channels under a name), kept by the host in
    ``motion.json`` and shared with every front-end: ``await robot.poses.apply("rest")``."""

    def __init__(self, robot: Robot) -> None:
        self._robot = robot

    async def list(self, *, wait: bool = False) -> List[Pose]:
        """Every pose, sorted by name."""
        result = await self._robot.call("pose.list", wait=wait)
        return [Pose.from_json(p) for p in _items(result, "poses")]

    async def save(self, name: str, channels: Iterable[int] | None = None, *, wait: bool = False) -> Pose:
        """Store as pose ``name`` the last targets the control sent to ``channels`` (by
        default every servo channel that has one); replaces a pose of that name. A channel
        that is not a servo, is off or was never sent a target is refused."""
        params: dict[str, Any] = {"name": name}
        if channels is not None:
            params["channels"] = [int(c) for c in channels]
        return Pose.from_json(await self._robot.call("pose.save", params, wait=wait))

    async def delete(self, name: str, *, wait: bool = False) -> None:
        """Delete pose ``name`` (refused while a sequence has it as a frame)."""
        await self._robot.call("pose.delete", {"name": name}, wait=wait)

    async def apply(self, name: str, ms: int | None = None, *, wait: bool = False) -> Pose:
        """Move the pose's channels to its targets: at once, or with ``ms`` (1..32767) in
        steps every 20 ms from their last targets, arriving after ``ms``."""
        params: dict[str, Any] = {"name": name}
        if ms is not None:
            params["ms"] = ms
        return Pose.from_json(await self._robot.call("pose.apply", params, wait=wait))


class Sequences:
    """Sequences of poses, kept by the host beside the poses: ``await
    robot.sequences.play("wave")``; the ``sequence.*`` events tell a play's progress."""

    def __init__(self, robot: Robot) -> None:
        self._robot = robot

    async def list(self, *, wait: bool = False) -> List[Sequence]:
        """Every sequence, sorted by name."""
        result = await self._robot.call("sequence.list", wait=wait)
        return [Sequence.from_json(s) for s in _items(result, "sequences")]

    async def save(
        self, name: str, frames: Iterable[SequenceFrame | tuple[str, int]], *, wait: bool = False
    ) -> Sequence:
        """Store sequence ``name``: 1..1000 frames, each a :class:`~tessivo.SequenceFrame`
        or a ``(pose, ms)`` pair (``ms`` 0..32767); replaces one of that name."""
        steps = [f if isinstance(f, SequenceFrame) else SequenceFrame(str(f[0]), int(f[1])) for f in frames]
        result = await self._robot.call(
            "sequence.save", {"name": name, "frames": [f.to_json() for f in steps]}, wait=wait
        )
        return Sequence.from_json(result)

    async def delete(self, name: str, *, wait: bool = False) -> None:
        """Delete sequence ``name``."""
        await self._robot.call("sequence.delete", {"name": name}, wait=wait)

    async def play(self, name: str, loop: bool = False, *, wait: bool = False) -> Playing:
        """Start playing sequence ``name`` (over and over with ``loop=True``, until
        stopped); a sequence playing is stopped first. The first frame goes out before the
        answer, the others after it: ``sequence.frame`` and ``sequence.ended`` events tell
        them."""
        return Playing.from_json(await self._robot.call("sequence.play", {"name": name, "loop": bool(loop)}, wait=wait))

    async def stop(self, *, wait: bool = False) -> bool:
        """Stop the sequence playing; False when none played."""
        result = await self._robot.call("sequence.stop", wait=wait)
        return bool(result["stopped"])

    async def export(
        self, name: str, script: str | None = None, *, replace: bool = False, wait: bool = False
    ) -> ExportResult:
        """Sequence ``name`` as a script in the robot language (moves and delays, which
        compiles as it is); also saved as script file ``script`` when given (a file of that
        name is written over only with ``replace=True``)."""
        params: dict[str, Any] = {"name": name}
        if script is not None:
            params["script"] = script
            if replace:
                params["replace"] = True
        result = await self._robot.call("sequence.export", params, wait=wait)
        saved = result.get("saved")
        return ExportResult(str(result["text"]), None if saved is None else str(saved))


def _items(result: Any, key: str) -> List[Any]:
    if isinstance(result, dict):
        result = result.get(key, [])
    return list(result)

