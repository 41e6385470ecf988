"""The command line: ``python -m tessivo [--url URL] COMMAND ...``.

The password is never taken from the command line (other users could read it there): it comes
from ``--password-file``, the environment variable ``TESSIVO_PASSWORD``, or a prompt.
"""

from __future__ import annotations

import argparse
import asyncio
import getpass
import json
import os
import sys
from typing import Any, Sequence

from . import __version__
from .client import Robot
from .errors import TessivoError
from .models import ChannelType

EXIT_ERROR = 1  # the host refused, or the connection failed
EXIT_USAGE = 2


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m tessivo",
        description="Drive a tessivo host over its JSON-RPC API.",
        epilog="The password comes from --password-file, TESSIVO_PASSWORD or a prompt. "
        "Exit codes: 0 done, 1 the host refused or the connection failed, 2 usage error.",
    )
    parser.add_argument(
        "--url",
        default=os.environ.get("TESSIVO_URL", "ws://127.0.0.1:8080/rpc"),
        help="the host's API (ws://HOST:PORT/rpc, or HOST:PORT; default $TESSIVO_URL or "
        "ws://127.0.0.1:8080/rpc)",
    )
    parser.add_argument("--password-file", help="read the password from the first line of this file")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for an answer (default 30)")
    parser.add_argument("--wait", action="store_true", help="wait for a running script's end instead of being refused")
    parser.add_argument("--json", action="store_true", help="print answers as JSON")
    parser.add_argument("--version", action="version", version=f"tessivo {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    commands.add_parser("info", help="the host and its control")
    commands.add_parser("channels", help="the 24 channels")
    move = commands.add_parser("move", help="move a servo")
    move.add_argument("channel", type=int)
    move.add_argument("us", type=float, help="microseconds")
    read = commands.add_parser("read", help="read a servo's position or a sensor")
    read.add_argument("channel", type=int)
    switch = commands.add_parser("switch", help="set a switch output")
    switch.add_argument("channel", type=int)
    switch.add_argument("state", choices=["on", "off"])
    run = commands.add_parser("run", help="run a script file to its end")
    run.add_argument("name")
    run.add_argument("--watch", action="store_true", help="print the script's lines and moves as they happen")
    commands.add_parser("stop", help="stop the running script")
    commands.add_parser("stop-all", help="stop the script and the sequence, and turn every servo's pulses off")
    watch = commands.add_parser("watch", help="print readings of channels until Ctrl-C")
    watch.add_argument("channels", type=int, nargs="+")
    watch.add_argument("--interval", type=float, default=1.0, help="seconds between readings (default 1)")
    watch.add_argument("--count", type=int, default=0, help="stop after this many readings")
    events = commands.add_parser("events", help="print the host's events until Ctrl-C")
    events.add_argument("patterns", nargs="*", help='methods to show, as names or patterns ("script.*")')
    events.add_argument("--count", type=int, default=0, help="stop after this many events")
    return parser


def _password(args: argparse.Namespace) -> str:
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            return f.readline().rstrip("\r\n")
    from_env = os.environ.get("TESSIVO_PASSWORD")
    if from_env is not None:
        return from_env
    return getpass.getpass("Password: ")


def _show(args: argparse.Namespace, value: Any, text: str) -> None:
    if args.json:
        print(json.dumps(value, default=lambda o: getattr(o, "__dict__", str(o)), sort_keys=True))
    else:
        print(text)


def _event_text(method: str, params: dict[str, Any]) -> str:
    fields = " ".join(f"{k}={json.dumps(v)}" for k, v in sorted(params.items()))
    return f"{method} {fields}".rstrip()


async def _command(args: argparse.Namespace, robot: Robot) -> int:
    wait = args.wait
    if args.command == "info":
        info = await robot.host_info(wait=wait)
        _show(args, info.raw, "\n".join(f"{k}: {v}" for k, v in sorted(info.raw.items())))
    elif args.command == "channels":
        channels = await robot.channels(wait=wait)
        _show(
            args,
            [c.__dict__ | {"options": c.options.__dict__, "type": int(c.type)} for c in channels],
            "\n".join(
                f"{c.channel:2} {c.kind:7} device {c.device} port {c.port} {c.range[0]}..{c.range[1]} {c.name}".rstrip()
                for c in channels
            ),
        )
    elif args.command == "move":
        us = await robot.move(args.channel, args.us, wait=wait)
        _show(args, {"channel": args.channel, "us": us}, f"channel {args.channel}: target {us:g} us")
    elif args.command == "read":
        kinds = {c.channel: c.type for c in await robot.channels(wait=wait)}
        kind = kinds.get(args.channel)
        if kind == ChannelType.SENSOR:
            value = await robot.sensor(args.channel, wait=wait)
            _show(args, {"channel": args.channel, "value": value}, f"channel {args.channel}: {value if value is not None else 'no answer'}")
        else:
            position = await robot.position(args.channel, wait=wait)
            _show(args, {"channel": args.channel, "us": position},
                  f"channel {args.channel}: {f'{position:g} us' if position is not None else 'no answer'}")
    elif args.command == "switch":
        on = await robot.switch(args.channel, args.state == "on", wait=wait)
        _show(args, {"channel": args.channel, "on": on}, f"channel {args.channel}: {'on' if on else 'off'}")
    elif args.command == "run":
        stream = robot.events("script.*", "event.TargetSet", "event.SwitchSet") if args.watch else None
        printer = asyncio.ensure_future(_print_events(args, stream)) if stream is not None else None
        try:
            result = await robot.scripts.run(args.name, wait=wait)
        finally:
            if stream is not None and printer is not None:
                await stream.aclose()
                await printer
        _show(args, result.__dict__, f"{result.name}: {result.outcome}" + (f"\n{result.listing}" if result.listing else ""))
        return 0 if result.outcome in ("finished", "stopped") else EXIT_ERROR
    elif args.command == "stop":
        stopping = await robot.scripts.stop()
        _show(args, {"stopping": stopping}, "stopping" if stopping else "no script was running")
    elif args.command == "stop-all":
        done = await robot.stop_all()
        _show(args, {"scriptStopped": done.script_stopped, "channels": done.channels},
              ("script stopped; " if done.script_stopped else "")
              + f"pulses off on channels {' '.join(map(str, done.channels)) or 'none'}")
    elif args.command == "watch":
        async with robot.readings(args.channels, args.interval) as readings:
            if not args.json:
                print(f"# every {readings.interval:g} s: " + " ".join(str(c) for c in readings.channels), flush=True)
            count = 0
            async for reading in readings:
                row = {"time": reading.time.isoformat(), "values": reading.values}
                _show(args, row, reading.time.isoformat() + " " + " ".join(
                    f"{c}={'-' if v is None else f'{v:g}'}" for c, v in sorted(reading.values.items())))
                sys.stdout.flush()
                count += 1
                if args.count and count >= args.count:
                    break
    elif args.command == "events":
        count = 0
        async with robot.events(*args.patterns) as stream:
            async for event in stream:
                _show(args, {"method": event.method, "params": event.params}, _event_text(event.method, event.params))
                sys.stdout.flush()
                count += 1
                if args.count and count >= args.count:
                    break
    return 0


async def _print_events(args: argparse.Namespace, stream: Any) -> None:
    try:
        async for event in stream:
            _show(args, {"method": event.method, "params": event.params}, _event_text(event.method, event.params))
            sys.stdout.flush()
    except TessivoError:
        pass


async def _main(args: argparse.Namespace, password: str) -> int:
    async with Robot.connect(args.url, password, timeout=args.timeout) as robot:
        return await _command(args, robot)


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        password = _password(args)
    except (OSError, EOFError) as e:
        print(f"tessivo: no password: {e}", file=sys.stderr)
        return EXIT_USAGE
    try:
        return asyncio.run(_main(args, password))
    except TessivoError as e:
        print(f"tessivo: {e}", file=sys.stderr)
        return EXIT_ERROR
    except ValueError as e:
        print(f"tessivo: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        return 130
