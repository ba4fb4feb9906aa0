#!/usr/bin/env bash
# The first process of a release test's namespace (namespace.sh): a system bus at its usual
# path (packagekitd does not follow DBUS_SYSTEM_BUS_ADDRESS), polkitd with the test's rules,
# packagekitd; then the command. Nothing is bus-activated: every daemon is one this script
# started, and each start is waited for within bounds.
#   system-daemons.sh WORK ALLOW USER COMMAND [ARGUMENT...]
set -euo pipefail
work=$1 allow=$2 user=$3
shift 3
mount -t tmpfs tmpfs /run/dbus
# Left to the bus, a call that comes before packagekitd owns its name would start a second
# packagekitd through the activation helper, outside this script's control.
[ ! -d /usr/share/dbus-1/system-services ] || mount -t tmpfs tmpfs /usr/share/dbus-1/system-services
mkdir -p "$work/rules"
mount --bind "$work/rules" /etc/polkit-1/rules.d
if [ "$allow" = yes ]; then
  cat >"$work/rules/10-lumora-release-test.rules" <<RULE
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("org.freedesktop.packagekit.") == 0 && subject.user == "$user")
    return polkit.Result.YES;
});
RULE
else
  rm -f "$work/rules/10-lumora-release-test.rules"
fi
pids=()
stop() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap stop EXIT
await_name() { # name what
  for _ in $(seq 300); do
    dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "string:$1" \
      2>/dev/null | grep -q "boolean true" && return 0
    sleep 0.1
  done
  echo "$2 did not take $1 on the system bus within 30 s (see $work/*.log)" >&2
  exit 1
}
dbus-daemon --system --nofork --nopidfile >"$work/dbus.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
await_name org.freedesktop.DBus dbus-daemon
/usr/lib/polkit-1/polkitd --no-debug >"$work/polkit.log" 2>&1 & pids+=($!)
await_name org.freedesktop.PolicyKit1 polkitd
# No idle exit: nothing would start it again here.
/usr/libexec/packagekitd --disable-timer >"$work/packagekit.log" 2>&1 & pids+=($!)
echo $! >"$work/packagekitd.pid"
await_name org.freedesktop.PackageKit packagekitd
"$@"
