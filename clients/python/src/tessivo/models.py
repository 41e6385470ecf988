"""What the host answers, as dataclasses."""

from __future__ import annotations

import datetime as _dt
import enum
from dataclasses import dataclass, field
from typing import Any, Mapping

__all__ = [
    "ChannelType",
    "ChannelOptions",
    "Channel",
    "HostInfo",
    "DeviceErrors",
    "ScriptSlot",
    "ScriptList",
    "CompileResult",
    "RunResult",
    "Event",
    "Reading",
    "Pose",
    "SequenceFrame",
    "Sequence",
    "Playing",
    "StopAllResult",
    "ChannelEnabled",
    "ExportResult",
]


class ChannelType(enum.IntEnum):
    """A channel's ``type`` as the configuration's ``Channel{N}_Type`` gives it."""

    SERVO = 0
    SWITCH = 1
    SENSOR = 2


@dataclass(frozen=True)
class ChannelOptions:
    """A channel's settings beyond its type, port and device.

    ``min_us``/``max_us`` are its own range (both 0: none), ``home_us`` where
    :meth:`tessivo.Robot.home_channels` sends it (0: none), ``speed`` and ``acceleration`` the
    limits sent when the port opens (-1: none sent).
    """

    name: str = ""
    min_us: int = 0
    max_us: int = 0
    home_us: int = 0
    speed: int = -1
    acceleration: int = -1

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "ChannelOptions":
        return cls(
            name=str(data.get("name", "")),
            min_us=int(data.get("min_us", 0)),
            max_us=int(data.get("max_us", 0)),
            home_us=int(data.get("home_us", 0)),
            speed=int(data.get("speed", -1)),
            acceleration=int(data.get("acceleration", -1)),
        )


@dataclass(frozen=True)
class Channel:
    """One of the 24 wire channels (0..23; channel N is ``Channel{N+1}_...`` of the
    configuration). ``range`` is the targets a move can reach, in microseconds."""

    channel: int
    type: ChannelType
    kind: str
    device: int
    port: int
    name: str
    options: ChannelOptions
    range: tuple[int, int]

    @property
    def is_servo(self) -> bool:
        return self.type == ChannelType.SERVO

    @property
    def is_switch(self) -> bool:
        return self.type == ChannelType.SWITCH

    @property
    def is_sensor(self) -> bool:
        return self.type == ChannelType.SENSOR

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "Channel":
        low, high = data.get("range", (100, 2400))
        kind = int(data["type"])
        return cls(
            channel=int(data["channel"]),
            type=ChannelType(kind) if kind in ChannelType._value2member_map_ else kind,  # type: ignore[arg-type]
            kind=str(data.get("kind", "")),
            device=int(data["device"]),
            port=int(data["port"]),
            name=str(data.get("name", "")),
            options=ChannelOptions.from_json(data.get("options", {})),
            range=(int(low), int(high)),
        )


@dataclass(frozen=True)
class HostInfo:
    """The host and its control, as ``host.info`` tells them."""

    product: str
    version: str
    host: str
    control_version: int
    company: str
    timing: str
    serial: str
    port_open: bool
    tcp_port: int
    tcp_clients: int
    channel_limit: int
    devices: list[int]
    script_running: bool
    max_message_chars: int
    min_poll_interval_ms: int
    raw: dict[str, Any] = field(default_factory=dict, repr=False, compare=False)

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "HostInfo":
        return cls(
            product=str(data.get("product", "")),
            version=str(data.get("version", "")),
            host=str(data.get("host", "")),
            control_version=int(data.get("control_version", 0)),
            company=str(data.get("company", "")),
            timing=str(data.get("timing", "")),
            serial=str(data.get("serial", "")),
            port_open=bool(data.get("port_open", False)),
            tcp_port=int(data.get("tcp_port", 0)),
            tcp_clients=int(data.get("tcp_clients", 0)),
            channel_limit=int(data.get("channel_limit", 0)),
            devices=[int(d) for d in data.get("devices", [])],
            script_running=bool(data.get("script_running", False)),
            max_message_chars=int(data.get("max_message_chars", 0)),
            min_poll_interval_ms=int(data.get("min_poll_interval_ms", 0)),
            raw=dict(data),
        )


@dataclass(frozen=True)
class DeviceErrors:
    """A Maestro's error register (reading it cleared it): ``bits`` is None when the device
    did not answer, ``names`` the errors by name."""

    device: int
    bits: int | None
    names: list[str]

    def __bool__(self) -> bool:
        return bool(self.bits)

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "DeviceErrors":
        bits = data.get("bits")
        return cls(
            device=int(data["device"]),
            bits=None if bits is None else int(bits),
            names=[str(n) for n in data.get("names", [])],
        )


@dataclass(frozen=True)
class ScriptSlot:
    """One of the six script slots (0..5) and the file it names (``Scriptname{slot+1}``)."""

    slot: int
    name: str


@dataclass(frozen=True)
class ScriptList:
    """The script files of the host's working folder, its slots, whether a script runs."""

    files: list[str]
    slots: list[ScriptSlot]
    running: bool

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "ScriptList":
        return cls(
            files=[str(f) for f in data.get("files", [])],
            slots=[ScriptSlot(int(s["slot"]), str(s["name"])) for s in data.get("slots", [])],
            running=bool(data.get("running", False)),
        )


@dataclass(frozen=True)
class CompileResult:
    """A compile: whether it compiled, the lines read, the statements kept and the listing
    exactly as the compiler writes it."""

    name: str
    compiled: bool
    lines: int
    statements: int
    listing: str

    def __bool__(self) -> bool:
        return self.compiled

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "CompileResult":
        return cls(
            name=str(data.get("name", "")),
            compiled=bool(data.get("compiled", False)),
            lines=int(data.get("lines", 0)),
            statements=int(data.get("statements", 0)),
            listing=str(data.get("listing", "")),
        )


@dataclass(frozen=True)
class RunResult:
    """How a run ended: ``outcome`` is ``"finished"``, ``"stopped"``, ``"not compiled"``
    (``listing`` says why) or ``"refused"`` (another script was running)."""

    name: str
    outcome: str
    listing: str | None = None

    @property
    def finished(self) -> bool:
        return self.outcome == "finished"

    @property
    def stopped(self) -> bool:
        return self.outcome == "stopped"

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "RunResult":
        listing = data.get("listing")
        return cls(
            name=str(data.get("name", "")),
            outcome=str(data.get("outcome", "")),
            listing=None if listing is None else str(listing),
        )


@dataclass(frozen=True)
class Event:
    """A notification of the host: ``method`` as the API names it (``"script.started"``,
    ``"event.TargetSet"``, ...) and its ``params``.

    The client adds two of its own when it reconnects by itself: ``"connection.lost"`` and
    ``"connection.restored"`` (empty params).
    """

    method: str
    params: dict[str, Any]

    @property
    def origin(self) -> str | None:
        """Who caused it: ``client``, ``script``, ``front-end`` or ``host`` (None when the
        notification does not say)."""
        value = self.params.get("origin")
        return None if value is None else str(value)

    @property
    def sender(self) -> str | None:
        value = self.params.get("sender")
        return None if value is None else str(value)

    @property
    def channel(self) -> int | None:
        value = self.params.get("channel")
        return None if value is None else int(value)

    def __getitem__(self, key: str) -> Any:
        return self.params[key]

    def get(self, key: str, default: Any = None) -> Any:
        return self.params.get(key, default)


@dataclass(frozen=True)
class Reading:
    """One ``readings`` notification: each watched channel's reading (None: no answer) at
    ``time``, taken every ``interval`` seconds."""

    time: _dt.datetime
    interval: float
    values: dict[int, float | None]

    def __getitem__(self, channel: int) -> float | None:
        return self.values[channel]

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "Reading":
        stamp = data.get("time", 0)
        values: dict[int, float | None] = {}
        for key, value in dict(data.get("values", {})).items():
            values[int(key)] = None if value is None else float(value)
        return cls(
            time=_dt.datetime.fromtimestamp(float(stamp) / 1000.0, tz=_dt.timezone.utc),
            interval=float(data.get("interval_ms", 0)) / 1000.0,
            values=values,
        )


@dataclass(frozen=True)
class Pose:
    """A stored pose: the target (µs) of each of its channels."""

    name: str
    targets: dict[int, float]

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "Pose":
        return cls(
            name=str(data["name"]),
            targets={int(k): float(v) for k, v in dict(data.get("targets", {})).items()},
        )


@dataclass(frozen=True)
class SequenceFrame:
    """One step of a sequence: move to ``pose`` over ``ms`` milliseconds."""

    pose: str
    ms: int

    def to_json(self) -> dict[str, Any]:
        return {"pose": self.pose, "ms": self.ms}


@dataclass(frozen=True)
class Sequence:
    """A stored sequence of poses."""

    name: str
    frames: list[SequenceFrame]

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "Sequence":
        return cls(
            name=str(data["name"]),
            frames=[SequenceFrame(str(f["pose"]), int(f["ms"])) for f in data.get("frames", [])],
        )


@dataclass(frozen=True)
class Playing:
    """A sequence that started playing: its ``frames`` and whether it loops."""

    name: str
    frames: int
    loop: bool

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "Playing":
        return cls(str(data["name"]), int(data.get("frames", 0)), bool(data.get("loop", False)))


@dataclass(frozen=True)
class StopAllResult:
    """What :meth:`tessivo.Robot.stop_all` did: whether a script was stopped and the servo
    channels whose pulses went off."""

    script_stopped: bool
    channels: list[int]

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "StopAllResult":
        return cls(
            script_stopped=bool(data.get("scriptStopped", False)),
            channels=[int(c) for c in data.get("channels", [])],
        )


@dataclass(frozen=True)
class ChannelEnabled:
    """A servo's pulses after :meth:`tessivo.Robot.enable`: the target sent, 0 when off."""

    channel: int
    on: bool
    us: float

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> "ChannelEnabled":
        return cls(int(data["channel"]), bool(data["on"]), float(data.get("us", 0)))


@dataclass(frozen=True)
class ExportResult:
    """A sequence as a script in the robot language; ``saved`` the file it was saved to."""

    text: str
    saved: str | None = None
