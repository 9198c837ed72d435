#!/usr/bin/env bash
# The app's idle cost with its home in front and still: the window shown on an X server of its
# own (Xvfb) and focused, so the app is resumed and the home's instruments may move.
#   bench/startup/home_in_front.sh BUILD_DIR HOME_TEMPLATE [SECONDS] [SCREENSHOT.png]
# Run as root beside the stand-in service and the build's tunnel helper, with a copy of a home
# whose access was activated, for example:
#   scripts/with-service build/release/bin/quil-service DATA -- bench/startup/with-helper build/release \
#       -- bench/startup/home_in_front.sh build/release HOME 30
# The app runs as the user nobody (the helper refuses root). The stand-in service always offers
# an update, whose page the home opens over itself at start: a press of Escape closes it. Prints
# the share of one core the app used over SECONDS (default 30) and its resident memory, and saves
# the screen when asked to, to check what was in front.
set -euo pipefail
if (($# < 2)); then
  echo "usage: bench/startup/home_in_front.sh BUILD_DIR HOME_TEMPLATE [SECONDS] [SCREENSHOT.png]" >&2
  exit 64
fi
build=$(cd "$1" && pwd)
template=$2
seconds=${3:-30}
shot=${4:-}
user=nobody
home=$(mktemp -d /tmp/quil-front-XXXXXX)
display=:$((90 + RANDOM % 100))
xvfb=
app=
finish() {
  [[ -n $app ]] && kill -TERM "$app" 2>/dev/null && wait "$app" 2>/dev/null
  [[ -n $xvfb ]] && kill -TERM "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$home"
}
trap finish EXIT

Xvfb "$display" -ac -screen 0 1400x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cp -a "$template/." "$home/"
mkdir -p "$home/runtime"
chmod 700 "$home/runtime"
# The service's files may sit where only root reads them.
cp "$QUIL_SERVICE_CA" "$home/service-ca.pem"
cp "$QUIL_CONSOLE_DEVICE_FILE" "$home/console-device.json"
chown -R "$user:" "$home"
uid=$(id -u "$user")
gid=$(id -g "$user")
sleep 1
setpriv --reuid="$uid" --regid="$gid" --clear-groups env -i HOME="$home" XDG_RUNTIME_DIR="$home/runtime" TZ=UTC \
  QT_QPA_PLATFORM=xcb DISPLAY="$display" QUIL_SERVICE_ORIGIN="$QUIL_SERVICE_ORIGIN" \
  QUIL_SERVICE_CA="$home/service-ca.pem" QUIL_OUTSIDE_ORIGIN="$QUIL_OUTSIDE_ORIGIN" \
  QUIL_CONSOLE_DEVICE_FILE="$home/console-device.json" "$build/bin/quilvpn" >"$home/app.log" 2>&1 &
app=$!
window=$(DISPLAY=$display xdotool search --sync --onlyvisible --pid "$app" | head -1)
sleep 2
DISPLAY=$display xdotool windowfocus "$window"
DISPLAY=$display xdotool key --window "$window" Escape
sleep 3
[[ -n $shot ]] && DISPLAY=$display import -window root "$shot"
ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
before=$(ticks)
sleep "$seconds"
after=$(ticks)
hz=$(getconf CLK_TCK)
awk -v used=$((after - before)) -v hz="$hz" -v s="$seconds" -v rss="$(awk '/VmRSS/ {print $2}' "/proc/$app/status")" \
  'BEGIN { printf "home in front: %.2f %% of a core over %d s, %.1f MiB resident\n", 100 * used / hz / s, s, rss / 1024 }'
