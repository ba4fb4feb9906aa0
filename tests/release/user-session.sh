#!/usr/bin/env bash
# The person's desktop for the release round trip (round-trip.sh), run as the unprivileged
# user inside the test's namespace: a private X display with openbox, a session bus with an unlocked
# keyring and a recording notification service, and the installed /usr/bin/lumora on them.
# It waits until the page reports a start of Lumora that did not install (the round's last),
# then records which Lumora process that was. Every wait is bounded.
#   user-session.sh WORK PHASE DESKTOP_RECORDER SECONDS
set -euo pipefail
work=$1 phase=$2 recorder=$3 seconds=$4
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$HOME/run" LANG=C.UTF-8 NO_AT_BRIDGE=1 GDK_BACKEND=x11
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
rm -rf "$XDG_RUNTIME_DIR" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
out="$work/out/$phase"  # the user's own folder: the outputs of its processes

await() { # seconds what command...
  local limit=$1 what=$2
  shift 2
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "$what within ${limit}s" >&2
  exit 1
}

Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$XDG_RUNTIME_DIR/display" 2>"$out-xvfb.log" &
await 30 "no X display" test -s "$XDG_RUNTIME_DIR/display"
export DISPLAY=":$(head -1 "$XDG_RUNTIME_DIR/display")"
openbox --sm-disable >"$out-openbox.log" 2>&1 &
await 15 "openbox did not take over the display" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'

cat >"$XDG_RUNTIME_DIR/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$XDG_RUNTIME_DIR</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
dbus-daemon --config-file="$XDG_RUNTIME_DIR/bus.conf" --nofork --nopidfile --print-address=3 \
  3>"$XDG_RUNTIME_DIR/bus-address" 2>"$out-session-bus.log" &
await 15 "no session bus" test -s "$XDG_RUNTIME_DIR/bus-address"
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$XDG_RUNTIME_DIR/bus-address")
export DBUS_SESSION_BUS_ADDRESS
# The password creates the login keyring at the first round and unlocks it at the next.
printf 'lumora-release-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$out-keyring.log" 2>&1 &
await 15 "the keyring did not take org.freedesktop.secrets" sh -c \
  'dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"'
"$recorder" "$out-desktop.jsonl" 3>"$XDG_RUNTIME_DIR/recorder-ready" 2>"$out-recorder.log" &
await 15 "the notification recorder did not start" grep -q ready "$XDG_RUNTIME_DIR/recorder-ready"

/usr/bin/lumora >"$out-lumora.stdout" 2>"$out-lumora.stderr" &
echo $! >"$out-first-pid"
# (jq 1.6 ends with status 0 when nothing matched: the match is counted.)
last_start() { jq -c --arg phase "$phase" \
  'select(.data.type == "round_trip" and .data.phase == $phase and .data.install == false)' "$work/reports.jsonl" |
  grep -q .; }
await "$seconds" "no start of Lumora reported the end of round $phase" last_start
# The Lumora that sent it: the newest one (the installer started it with exec).
pid=$(pgrep -n -u "$(id -u)" -x lumora)
echo "$pid $(readlink "/proc/$pid/exe")" >"$out-last-lumora"
kill "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
