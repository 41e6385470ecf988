#!/usr/bin/env bash
# The main job: the host, headless, with the built-in Maestro emulator, on a fresh random
# password that is shown once here.
set -euo pipefail
build=${1:-build}
host=$(realpath "$build/apps/tessivo-host/tessivo-host")
client=$(realpath "$build/apps/dranvek-client/dranvek-client")
demo="$build/demo"
web_port=${TESSIVO_WEB_PORT:-8455}
mkdir -p "$demo"

cat > "$demo/robot.ini" <<'INI'
[RobotControl]
Enable_Events=true
User_Limit=4
Channel_Limit=8
Channel4_Type=1
Channel5_Type=2
INI

password=$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" | "$host" --config "$demo/robot.ini" --set-password >/dev/null

cat <<EOT
Starting tessivo-host with the built-in Maestro emulator (device 12, channels 0-23).
Wire channels (counted from 0): 3 is a switch output, 4 a sensor, the others servos.

  Password for this run: $password
  Web panel:             http://127.0.0.1:$web_port/  (log in with the password above)

In another terminal:
  export DRANVEK_PASSWORD='$password'
  $client --host 127.0.0.1 --port 4455 move 0 1500
  $client --host 127.0.0.1 --port 4455 position 0
  $client --host 127.0.0.1 --port 4455 sensor 4
  $client --host 127.0.0.1 --port 4455 settings

Stop with Ctrl-C.
EOT
cd "$demo"
exec "$host" --headless --simulate --config robot.ini --web "127.0.0.1:$web_port"
