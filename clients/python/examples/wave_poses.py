"""Wave an arm through poses: store three poses of channels 0..2 and go through them.

The poses are stored on the host, shared with the web panel and every other front-end.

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
    parser.add_argument("--ms", type=int, default=400, help="time for each move (default 400)")
    args = parser.parse_args()
    async with tessivo.Robot.connect(URL, password()) as robot:
        # A pose is what the channels were last sent: move there, then store it.
        for name, targets in POSES.items():
            for channel, us in targets.items():
                await robot.move(channel, us)
            await robot.poses.save(name, channels=targets)
        for _ in range(args.times):
            for name in ("arm-up", "arm-left", "arm-right"):
                await robot.poses.apply(name, ms=args.ms)
                await _wait_still(robot)
        await robot.poses.apply("arm-rest", ms=args.ms)


async def _wait_still(robot: tessivo.Robot) -> None:
    """Until the channels' device says no servo moves any more."""
    device = (await robot.channels())[0].device
    while await robot.moving(device):
        await asyncio.sleep(0.05)


if __name__ == "__main__":
    asyncio.run(main())
