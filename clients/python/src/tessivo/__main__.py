"""``python -m tessivo``: the command line (see tessivo.cli)."""

import sys

from .cli import main

sys.exit(main())
