# A Jupyter-friendly session with the blocking client: run it cell by cell (the "# %%"
# markers are cells in Jupyter, VS Code and others), or as a script.

# %%
import getpass
import os

from tessivo import Event
from tessivo.sync import Robot

robot = Robot.connect(os.environ.get("TESSIVO_URL", "ws://127.0.0.1:8080/rpc"),
                      os.environ.get("TESSIVO_PASSWORD") or getpass.getpass("Password: "),
                      reconnect=True)
robot.host_info()

# %%
[(c.channel, c.kind, c.name) for c in robot.channels()[:8]]

# %%
robot.move(0, 1500)
robot.position(0)

# %%
# Events arrive on a thread of their own; the cell returns at once.
seen: list[Event] = []
subscription = robot.on_event(seen.append, "event.TargetSet", "script.*")
robot.move(0, 1600)

# %%
seen

# %%
# A few readings, as a blocking iterator.
with robot.readings([0], interval=0.2) as readings:
    values = [next(readings)[0] for _ in range(5)]
values

# %%
subscription.cancel()
robot.close()
