"""Log readings of sensors (or servos) to a CSV file, or standard output, until Ctrl-C.

    python3 sensor_csv.py 4 --interval 0.5 --out readings.csv
"""

import argparse
import asyncio
import csv
import sys

import tessivo
from _connect import URL, password


async def main() -> None:
    parser = argparse.ArgumentParser(description="Log readings of channels to CSV.")
    parser.add_argument("channels", type=int, nargs="+")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between rows (default 1)")
    parser.add_argument("--count", type=int, default=0, help="stop after this many rows (default: never)")
    parser.add_argument("--out", help="CSV file (default: standard output)")
    args = parser.parse_args()
    out = open(args.out, "w", newline="") if args.out else sys.stdout
    try:
        async with tessivo.Robot.connect(URL, password()) as robot:
            async with robot.readings(args.channels, args.interval) as readings:
                writer = csv.writer(out)
                writer.writerow(["time"] + [f"channel {c}" for c in readings.channels])
                rows = 0
                async for reading in readings:
                    writer.writerow([reading.time.isoformat()] + [reading.values.get(c) for c in readings.channels])
                    out.flush()
                    rows += 1
                    if args.count and rows >= args.count:
                        break
    finally:
        if out is not sys.stdout:
            out.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
