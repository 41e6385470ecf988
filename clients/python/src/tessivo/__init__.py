"""A Python client for the tessivo robot host's JSON-RPC API.

::

    import asyncio, tessivo

    async def main():
        async with tessivo.Robot.connect("ws://127.0.0.1:8080/rpc", "secret") as robot:
            await robot.move(0, 1500)
            print(await robot.sensor(4))

    asyncio.run(main())

The blocking client for scripts and notebooks is :class:`tessivo.sync.Robot`.
"""

from .client import DEFAULT_PORT, EventStream, Poses, ReadingStream, Robot, Scripts, Sequences, websocket_url
from .errors import (
    AlreadyLoggedIn,
    CallTimeout,
    ChannelTypeError,
    ConnectionLost,
    HostError,
    HostFailure,
    InvalidParams,
    InvalidRequest,
    LoginRefused,
    MessageTooLong,
    MethodNotFound,
    NotLoggedIn,
    OutOfRange,
    ParseError,
    PortNotOpen,
    Refused,
    ScriptRunning,
    TessivoError,
    TooManyCalls,
    error_from,
)
from .models import (
    Channel,
    ChannelEnabled,
    ChannelOptions,
    ChannelType,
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
    ScriptSlot,
    Sequence,
    SequenceFrame,
    StopAllResult,
)

__version__ = "1.0.0"

__all__ = [
    "Robot",
    "EventStream",
    "ReadingStream",
    "Scripts",
    "Poses",
    "Sequences",
    "DEFAULT_PORT",
    "websocket_url",
    "TessivoError",
    "ConnectionLost",
    "CallTimeout",
    "HostError",
    "ParseError",
    "InvalidRequest",
    "MethodNotFound",
    "InvalidParams",
    "OutOfRange",
    "HostFailure",
    "NotLoggedIn",
    "LoginRefused",
    "AlreadyLoggedIn",
    "MessageTooLong",
    "TooManyCalls",
    "Refused",
    "ChannelTypeError",
    "PortNotOpen",
    "ScriptRunning",
    "error_from",
    "Channel",
    "ChannelEnabled",
    "ChannelOptions",
    "ChannelType",
    "CompileResult",
    "DeviceErrors",
    "Event",
    "ExportResult",
    "HostInfo",
    "Playing",
    "Pose",
    "Reading",
    "RunResult",
    "ScriptList",
    "ScriptSlot",
    "Sequence",
    "SequenceFrame",
    "StopAllResult",
]
