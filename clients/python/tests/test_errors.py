"""Every exception class from a real refusal of the host, by both clients."""

from __future__ import annotations

import asyncio
import json
from typing import Any, Awaitable, Callable

import pytest
import websockets

import tessivo
from conftest import PASSWORD, SENSOR
from faces import KINDS, Face, connected, script_running

Make = Callable[[str, Any, Any], Awaitable[Any]]


async def plain(kind: str, host: Any, call: Callable[[Face], Awaitable[Any]]) -> Any:
    async with connected(kind, host.url, PASSWORD) as do:
        return await call(do)


async def wrong_password(kind: str, host: Any, portless: Any) -> Any:
    # On the host of its own: failed logins hold back the address after a few.
    async with connected(kind, portless.url, "not the password"):
        pass


async def not_logged_in(kind: str, host: Any, portless: Any) -> Any:
    async with connected(kind, host.url, None) as do:
        return await do("host_info")


async def port_closed(kind: str, host: Any, portless: Any) -> Any:
    return await plain(kind, portless, lambda do: do("move", 0, 1500))


async def during_script(kind: str, host: Any, portless: Any) -> Any:
    async with script_running(host.url, PASSWORD):
        return await plain(kind, host, lambda do: do("move", 0, 1500))


async def message_too_long(kind: str, host: Any, portless: Any) -> Any:
    async def save(do: Face) -> Any:
        limit = (await do("host_info")).max_message_chars
        await do("scripts.save", "fits.ext", "x" * (limit - 100))
        return await do("scripts.save", "long.ext", "x" * limit)

    return await plain(kind, host, save)


async def no_answer_in_time(kind: str, host: Any, portless: Any) -> Any:
    async with script_running(host.url, PASSWORD):
        return await plain(kind, host, lambda do: do("call", "host.info", wait=True, timeout=0.2))


ERRORS: list[tuple[type[tessivo.TessivoError], Make]] = [
    (tessivo.MethodNotFound, lambda k, h, p: plain(k, h, lambda do: do("call", "no.such"))),
    (tessivo.InvalidParams, lambda k, h, p: plain(k, h, lambda do: do("call", "channel.move", {"channel": 0}))),
    (tessivo.OutOfRange, lambda k, h, p: plain(k, h, lambda do: do("move", 0, 40000))),
    (tessivo.OutOfRange, lambda k, h, p: plain(k, h, lambda do: do("position", 24))),
    (tessivo.ChannelTypeError, lambda k, h, p: plain(k, h, lambda do: do("position", SENSOR))),
    (tessivo.ChannelTypeError, lambda k, h, p: plain(k, h, lambda do: do("switch", 0, True))),
    (tessivo.Refused, lambda k, h, p: plain(k, h, lambda do: do("scripts.get", "robot.ini"))),
    (tessivo.Refused, lambda k, h, p: plain(k, h, lambda do: do("set_channel_options", 9, min_us=2000, max_us=1000))),
    (tessivo.Refused, lambda k, h, p: plain(k, h, lambda do: do("poses.apply", "no such pose"))),
    (tessivo.Refused, lambda k, h, p: plain(k, h, lambda do: do("enable", 23, True))),
    (tessivo.AlreadyLoggedIn, lambda k, h, p: plain(k, h, lambda do: do("login", PASSWORD))),
    (tessivo.LoginRefused, wrong_password),
    (tessivo.NotLoggedIn, not_logged_in),
    (tessivo.PortNotOpen, port_closed),
    (tessivo.ScriptRunning, during_script),
    (tessivo.MessageTooLong, message_too_long),
    (tessivo.CallTimeout, no_answer_in_time),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("error,make", ERRORS, ids=[f"{e.__name__}-{i}" for i, (e, _) in enumerate(ERRORS)])
async def test_refusal_raises_its_class(error: type[tessivo.TessivoError], make: Make, kind: str, host: Any,
                                        portless_host: Any) -> None:
    with pytest.raises(error) as raised:
        await make(kind, host, portless_host)
    assert type(raised.value) is error
    assert isinstance(raised.value, tessivo.TessivoError)
    assert raised.value.message
    if isinstance(raised.value, tessivo.HostError):
        assert raised.value.code == error.code
        assert raised.value.method


async def raw_answer(host: Any, text: str) -> dict[str, Any]:
    """What the host answers a text the client would never send, on a logged-in socket."""
    async with websockets.connect(host.url, compression=None) as ws:
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "login", "params": {"password": PASSWORD}}))
        assert "result" in json.loads(await ws.recv())
        await ws.send(text)
        answer: dict[str, Any] = json.loads(await ws.recv())
        return answer


RAW = [
    (tessivo.ParseError, "{"),
    (tessivo.InvalidRequest, '{"jsonrpc":"1.0","id":2,"method":"host.info"}'),
    (tessivo.InvalidRequest, '[]'),
    (tessivo.MessageTooLong, json.dumps({"jsonrpc": "2.0", "id": 2, "method": "script.save",
                                         "params": {"name": "long.ext", "text": "x" * 1048577}})),
]


@pytest.mark.parametrize("error,text", RAW, ids=[e.__name__ for e, _ in RAW])
async def test_host_errors_the_client_never_provokes_map_to_their_class(error: type[tessivo.HostError], text: str,
                                                                        host: Any) -> None:
    answer = await raw_answer(host, text)
    mapped = tessivo.error_from(answer["error"])
    assert type(mapped) is error and mapped.message == answer["error"]["message"]


def test_every_code_of_the_api_has_its_class() -> None:
    codes = {-32700: tessivo.ParseError, -32600: tessivo.InvalidRequest, -32601: tessivo.MethodNotFound,
             -32602: tessivo.InvalidParams, -32603: tessivo.HostFailure, -32001: tessivo.NotLoggedIn,
             -32002: tessivo.LoginRefused, -32003: tessivo.AlreadyLoggedIn, -32004: tessivo.MessageTooLong,
             -32005: tessivo.TooManyCalls, -32010: tessivo.Refused, -32011: tessivo.PortNotOpen,
             -32012: tessivo.ScriptRunning}
    for code, cls in codes.items():
        mapped = tessivo.error_from({"code": code, "message": "why"})
        assert type(mapped) is cls and mapped.code == code and str(mapped) == f"why ({code})"
    unknown = tessivo.error_from({"code": -1, "message": "new"})
    assert type(unknown) is tessivo.HostError and unknown.code == -1
    assert type(tessivo.error_from("garbage")) is tessivo.HostError


async def test_calls_beyond_the_hosts_queue_are_refused_and_the_rest_carried_out(host: Any) -> None:
    async with tessivo.Robot(host.url, PASSWORD, window=64) as robot:
        async with script_running(host.url, PASSWORD):
            calls = [asyncio.ensure_future(robot.call("host.info", wait=True)) for _ in range(40)]
            refused: list[BaseException] = []
            pending = set(calls)
            while len(refused) < 8:
                done, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
                refused += [c.exception() for c in done]  # type: ignore[misc]
            assert all(type(e) is tessivo.TooManyCalls for e in refused)
        answers = await asyncio.gather(*pending)
        assert len(answers) == 32 and all(a["product"] == "tessivo" for a in answers)
