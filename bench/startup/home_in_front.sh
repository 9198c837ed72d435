#!/usr/bin/env bash
# The app's idle cost with its home in front and still: the window shown on an X server of its
# own (Xvfb) and focused, so the app is resumed and the home's instruments may move.
#   bench/startup/home_in_front.sh [--connected] BUILD_DIR HOME_TEMPLATE [SECONDS] [SCREENSHOT.png]
# Run as root beside the stand-in service and the build's tunnel helper, with a copy of a home
# whose access was activated, for example:
#   scripts/with-service build/release/bin/quil-service DATA -- bench/startup/with-helper build/release \
#       -- bench/startup/home_in_front.sh build/release HOME 60
# (in a network namespace of its own, `unshare --net` with its loopback up, when --connected: the
# helper then sets up its tunnel, routes and DNS there and not on the machine).
# The app runs as the user nobody (the helper refuses root). The stand-in service always offers
# an update, whose page the home opens over itself once its check has answered: Escape closes it.
# --connected presses the power button and waits for the connection before measuring. Prints the
# share of one core the app used over SECONDS (default 60) and its resident memory, and saves the
# screen when asked to, to check what was in front. QUIL_BENCH_DISPLAY chooses the X display
# (default a random one from :190 up).
set -euo pipefail
connected=0
if [[ ${1:-} == --connected ]]; then
  connected=1
  shift
fi
if (($# < 2)); then
  echo "usage: bench/startup/home_in_front.sh [--connected] BUILD_DIR HOME_TEMPLATE [SECONDS] [SCREENSHOT.png]" >&2
  exit 64
fi
build=$(cd "$1" && pwd)
template=$2
seconds=${3:-60}
shot=${4:-}
user=nobody
home=$(mktemp -d /tmp/quil-front-XXXXXX)
display=${QUIL_BENCH_DISPLAY:-:$((190 + RANDOM % 100))}
xvfb=
app=
finish() {
  [[ -n $app ]] && kill -TERM "$app" 2>/dev/null && wait "$app" 2>/dev/null
  [[ -n $xvfb ]] && kill -TERM "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$home"
}
trap finish EXIT
x() { DISPLAY=$display "$@"; }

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
for _ in $(seq 50); do
  x xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
setpriv --reuid="$uid" --regid="$gid" --clear-groups env -i HOME="$home" XDG_RUNTIME_DIR="$home/runtime" TZ=UTC \
  QT_QPA_PLATFORM=xcb DISPLAY="$display" QUIL_SERVICE_ORIGIN="$QUIL_SERVICE_ORIGIN" \
  QUIL_SERVICE_CA="$home/service-ca.pem" QUIL_OUTSIDE_ORIGIN="$QUIL_OUTSIDE_ORIGIN" \
  QUIL_CONSOLE_DEVICE_FILE="$home/console-device.json" "$build/bin/quilvpn" >"$home/app.log" 2>&1 &
app=$!
x xdotool search --sync --onlyvisible --pid "$app" >/dev/null
# The main window is the last one the app shows (the launch screen comes first).
sleep 2
window=$(x xdotool search --onlyvisible --pid "$app" | tail -1)
# The offer opens once the update check has answered, which takes seconds on a busy machine;
# Escape at the home itself does nothing, so it is pressed until the offer has surely come.
for _ in $(seq 10); do
  x xdotool windowfocus "$window" key --window "$window" Escape
  sleep 1
done
# A home that does not move measures nothing: without a window manager the window is not always
# taken as active. Two pictures a second apart must differ; else it is focused again, and a click
# on an empty spot near the window's lower right corner makes it active.
moving() {
  x import -window "$window" "$home/still-a.png"
  sleep 1
  x import -window "$window" "$home/still-b.png"
  [[ $(compare -metric AE "$home/still-a.png" "$home/still-b.png" /dev/null 2>&1 || true) != 0 ]]
}
tries=0
until moving; do
  if ((++tries > 5)); then
    echo "the home does not move: nothing measured" >&2
    exit 1
  fi
  x xdotool windowfocus "$window" key --window "$window" Escape
  eval "$(x xdotool getwindowgeometry --shell "$window")"
  x xdotool mousemove $((X + WIDTH - 120)) $((Y + HEIGHT - 40)) click 1
  sleep 1
done
if ((connected)); then
  # The power button's centre in the home's 1060 × 760 layout.
  eval "$(x xdotool getwindowgeometry --shell "$window")"
  x xdotool mousemove $((X + 253)) $((Y + 380)) click 1
  for _ in $(seq 100); do
    grep -q "connection status: CONNECTED" "$home/app.log" && break
    sleep 0.2
  done
  if ! grep -q "connection status: CONNECTED" "$home/app.log"; then
    echo "the connection did not come up: nothing measured" >&2
    exit 1
  fi
  # The button's change of state settles first.
  sleep 3
fi
[[ -n $shot ]] && x import -window root "$shot"
ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
before=$(ticks)
sleep "$seconds"
after=$(ticks)
hz=$(getconf CLK_TCK)
awk -v used=$((after - before)) -v hz="$hz" -v s="$seconds" -v rss="$(awk '/VmRSS/ {print $2}' "/proc/$app/status")" \
  -v state="$( ((connected)) && echo connected || echo "not connected")" \
  'BEGIN { printf "home in front (%s): %.2f %% of a core over %d s, %.1f MiB resident\n", state, 100 * used / hz / s, s, rss / 1024 }'
