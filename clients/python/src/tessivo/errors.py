"""The exceptions of the client: one class per error code of the host's API.

Every exception is a :class:`TessivoError`. An error the host answered carries its ``code``
and the host's own ``message``; :class:`ConnectionLost` and :class:`CallTimeout` happen on
this side.
"""

from __future__ import annotations

import re
from typing import Any

__all__ = [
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
]


class TessivoError(Exception):
    """Anything that went wrong talking to a tessivo host."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class ConnectionLost(TessivoError, ConnectionError):
    """The connection to the host is gone (or never came up); the call may or may not have
    been carried out."""


class CallTimeout(TessivoError, TimeoutError):
    """No answer came within the client's ``timeout``; the call may still be carried out."""


class HostError(TessivoError):
    """An error answer of the host: ``code`` is the API's error code, ``message`` its text,
    ``method`` the method of the call it answered (None when the host could not tell)."""

    code: int = 0

    def __init__(self, message: str, code: int | None = None, method: str | None = None) -> None:
        super().__init__(message)
        if code is not None:
            self.code = code
        self.method = method

    def __str__(self) -> str:
        where = f"{self.method}: " if self.method else ""
        return f"{where}{self.message} ({self.code})"


class ParseError(HostError):
    """-32700: the host could not read the message as JSON."""

    code = -32700


class InvalidRequest(HostError):
    """-32600: the message was not a JSON-RPC 2.0 request the host takes."""

    code = -32600


class MethodNotFound(HostError):
    """-32601: the host has no such method."""

    code = -32601


class InvalidParams(HostError):
    """-32602: a parameter is missing, of the wrong type, out of range, or unknown."""

    code = -32602


class OutOfRange(InvalidParams):
    """-32602 for a number the method does not take (the message names the range)."""


class HostFailure(HostError):
    """-32603: the host failed inside the call."""

    code = -32603


class NotLoggedIn(HostError):
    """-32001: the call came before a successful login."""

    code = -32001


class LoginRefused(HostError):
    """-32002: the password was refused (or the address is held back after too many
    failures); the host closes the connection."""

    code = -32002


class AlreadyLoggedIn(HostError):
    """-32003: this connection is logged in already."""

    code = -32003


class MessageTooLong(HostError):
    """-32004: the request is longer than the host's ``max_message_chars``."""

    code = -32004


class TooManyCalls(HostError):
    """-32005: too many calls wait already; this one was not taken."""

    code = -32005


class Refused(HostError):
    """-32010: the control refused the call; the message says why."""

    code = -32010


class ChannelTypeError(Refused):
    """-32010 for a channel of another type than the method needs (a sensor given to
    ``position``, a servo to ``switch``, ...)."""


class PortNotOpen(HostError):
    """-32011: the serial port is not open; nothing was sent."""

    code = -32011


class ScriptRunning(HostError):
    """-32012: a script is running and nothing was done; pass ``wait=True`` to have the call
    carried out after the script's end."""

    code = -32012


_BY_CODE: dict[int, type[HostError]] = {
    cls.code: cls
    for cls in (
        ParseError,
        InvalidRequest,
        MethodNotFound,
        InvalidParams,
        HostFailure,
        NotLoggedIn,
        LoginRefused,
        AlreadyLoggedIn,
        MessageTooLong,
        TooManyCalls,
        Refused,
        PortNotOpen,
        ScriptRunning,
    )
}

# The host's words for these two refusals (api/JsonRpc.cpp, control/ChannelAccess.cpp).
_OUT_OF_RANGE = re.compile(r"must be a whole number in -?\d+\.\.-?\d+|must be .* in -?\d+\.\.")
_WRONG_TYPE = re.compile(
    r"\bchannel \d+ (\(Channel\d+\) )?is (a servo|a switch output|a sensor|of no known type), not ")


def error_from(error: Any, method: str | None = None) -> HostError:
    """The exception for the ``error`` member of a JSON-RPC answer."""
    if not isinstance(error, dict):
        return HostError(f"malformed error answer: {error!r}", 0, method)
    code = error.get("code")
    message = error.get("message")
    if not isinstance(message, str):
        message = repr(message)
    if not isinstance(code, int):
        return HostError(message, 0, method)
    cls = _BY_CODE.get(code, HostError)
    if cls is InvalidParams and _OUT_OF_RANGE.search(message):
        cls = OutOfRange
    elif cls is Refused and _WRONG_TYPE.search(message):
        cls = ChannelTypeError
    return cls(message, code, method)
