#!/usr/bin/env bash
# Runs one build step with all its output in a log file, showing only how far it has got: the
# highest percentage CMake's build has printed (a build of several targets counts each one
# from 0 again), on one line on a terminal, a line at each quarter otherwise. When the step
# fails, the whole log is shown.
#   quiet-build.sh LOG TITLE COMMAND [ARGS...]
set -uo pipefail
log=$1
title=$2
shift 2
mkdir -p "$(dirname "$log")"
exec 3>"$log"
tty=0
[ -t 1 ] && tty=1
last=-1
[ "$tty" = 1 ] && printf '%s...' "$title"
"$@" 2>&1 | while IFS= read -r line; do
  printf '%s\n' "$line" >&3
  [[ $line =~ ^\[\ *([0-9]+)%\] ]] || continue
  percent=$((10#${BASH_REMATCH[1]}))
  [ "$percent" -gt "$last" ] || continue
  if [ "$tty" = 1 ]; then
    printf '\r%s: %3d%%' "$title" "$percent"
  elif [ $((percent / 25)) -gt $((last / 25)) ] && [ "$percent" -gt 0 ]; then
    printf '%s: %d%%\n' "$title" "$percent"
  fi
  last=$percent
done
rc=${PIPESTATUS[0]}
exec 3>&-
if [ "$rc" -ne 0 ]; then
  [ "$tty" = 1 ] && printf '\n'
  echo "$title failed (exit $rc); its full log, $log:" >&2
  cat "$log" >&2
  exit "$rc"
fi
if [ "$tty" = 1 ]; then
  printf '\r%s: done.        \n' "$title"
else
  echo "$title: done."
fi
