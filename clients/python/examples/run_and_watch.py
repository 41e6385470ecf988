"""Save a script, compile it, run it and print what it does as it goes.

    python3 run_and_watch.py            # the small wave below
    python3 run_and_watch.py my.ext     # a script file already on the host
"""

import asyncio
import sys

import tessivo
from _connect import URL, password

WAVE = "M 0 1200;\r\nD 300;\r\nM 0 1800;\r\nD 300;\r\nM 0 1500;\r\nE"


async def main(name: str | None) -> int:
    async with tessivo.Robot.connect(URL, password()) as robot:
        if name is None:
            name = "wave.ext"
            await robot.scripts.save(name, WAVE)
        compiled = await robot.scripts.compile(name)
        print(compiled.listing, end="")
        if not compiled:
            return 1
        # Made before the run, so it misses nothing of it.
        async with robot.events("script.*", "event.TargetSet", "event.SwitchSet") as events:
            run = asyncio.ensure_future(robot.scripts.run(name))
            async for event in events:
                if event.method == "script.line":
                    print(f"  line {event['line']}: {event['text']}")
                elif event.method == "event.TargetSet":
                    print(f"  channel {event.channel} -> {event['us']} us")
                elif event.method == "event.SwitchSet":
                    print(f"  switch {event.channel} {'on' if event['on'] else 'off'}")
                elif event.method == "script.ended":
                    break
            result = await run
        print(f"{result.name}: {result.outcome}")
        return 0 if result.finished else 1


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else None)))
    except KeyboardInterrupt:
        # Ctrl-C: stop the script too, not only this program.
        async def stop() -> None:
            async with tessivo.Robot.connect(URL, password()) as robot:
                await robot.scripts.stop()

        asyncio.run(stop())
        sys.exit(130)
