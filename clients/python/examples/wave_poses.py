"""Wave an arm through poses: store poses of channels 0..2, make a sequence of them and play
it, printing each frame as it goes out.

The poses and the sequence stay on the host (in its motion.json), shared with the web panel
and every other front-end; the sequence can be exported as a script, too.

    python3 wave_poses.py --times 3
"""

import argparse
import asyncio

import tessivo
from _connect import URL, password

POSES = {
    "arm-rest": {0: 1500, 1: 1500, 2: 1500},
    "arm-up": {0: 1500, 1: 1100, 2: 1900},
    "arm-left": {0: 1200, 1: 1100, 2: 1700},
    "arm-right": {0: 1800, 1: 1100, 2: 1700},
}


async def main() -> None:
    parser = argparse.ArgumentParser(description="Wave an arm through poses.")
    parser.add_argument("--times", type=int, default=3)
    parser.add_argument("--ms", type=int, default=400, help="how long each pose lasts (default 400)")
    parser.add_argument("--export", metavar="FILE", help="also save the wave as this script file (wave.ext)")
    args = parser.parse_args()
    async with tessivo.Robot.connect(URL, password()) as robot:
        # A pose is what its channels were sent last: move there, then store it.
        for name, targets in POSES.items():
            for channel, us in targets.items():
                await robot.move(channel, us)
            await robot.poses.save(name, channels=targets)
        wave = [("arm-up", args.ms)] + [("arm-left", args.ms), ("arm-right", args.ms)] * args.times
        await robot.sequences.save("arm-wave", wave + [("arm-rest", 0)])
        async with robot.events("sequence.*") as events:
            await robot.sequences.play("arm-wave")
            async for event in events:
                if event.method == "sequence.frame":
                    print(f"frame {event['index']}: {event['pose']}")
                elif event.method == "sequence.ended":
                    print("stopped" if event["stopped"] else "done")
                    break
        if args.export:
            exported = await robot.sequences.export("arm-wave", args.export, replace=True)
            print(f"saved as {exported.saved}:\n{exported.text}", end="")


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        # Ctrl-C: stop the arm too, not only this program.
        async def stop() -> None:
            async with tessivo.Robot.connect(URL, password()) as robot:
                await robot.sequences.stop()

        asyncio.run(stop())
