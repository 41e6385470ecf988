#!/usr/bin/env bash
# Installs the Debian packages a build needs, and nothing when all are present.
#   install-deps.sh run    what `make run` builds: the programs and their libraries
#   install-deps.sh test   that and what the tests, benchmarks, sanitizer and fuzz builds, the
#                          man pages, the Qt Designer plugin and the Debian packages
#                          (`make package`) need (the default)
# apt-get writes to a log file, shown only when it fails.
set -euo pipefail

run_packages=(g++ cmake make pkg-config qt6-base-dev qt6-serialport-dev qt6-httpserver-dev
              qt6-websockets-dev libsodium-dev libmosquitto-dev libssl-dev
              libjs-dygraphs)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth clang libclang-rt-dev
               chromium mosquitto scdoc qt6-tools-dev libqt6opengl6-dev dpkg-dev file lintian
               strace python3-websockets python3-pytest python3-venv python3-pip
               python3-setuptools python3-wheel python3-mypy)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp "${TMPDIR:-/tmp}/tessivo-apt.XXXXXX")
  echo "Installing ${missing[*]} (apt-get log: $log)"
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
      >"$log" 2>&1; then
    echo "apt-get failed:" >&2
    cat "$log" >&2
    exit 1
  fi
  rm -f "$log"
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
