#!/usr/bin/env bash
# The main job: the host with the built-in Maestro emulator.
set -euo pipefail
build=${1:-build}
if [ -x "$build/apps/tessivo-host" ]; then
  exec "$build/apps/tessivo-host" --headless --simulate
fi
echo "Built in $build. The host program is not part of this build yet; what runs today:"
ls "$build"/apps 2>/dev/null || true
