#!/usr/bin/env bash
# Lumora's update installer against the real PackageKit, as a person meets it: a system bus,
# polkit and PackageKit started by this test in a private mount namespace (/run/dbus and the
# polkit rules folder are the test's own there; nothing on the machine changes), an
# unprivileged user, and a Debian package "lumora-desktop" handed over as Lumora hands it.
#   1. with a polkit rule that lets the user install: the package is installed (dpkg shows
#      it), the installer removes the package's folder and starts the program it was given;
#   2. without the rule: the installation is refused, the program is started all the same,
#      the folder goes, and nothing is installed.
# The test removes what it made: the user, the installed package, the daemons it started.
#
#   packagekit-install.sh <lumora-update-installer> <stand-in package of version 2.1.0>
# Needs root (CTest skips it otherwise: status 77).
set -euo pipefail
installer=$1
package=$2
user=lumora-release-test
name=lumora-desktop

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
[ -x /usr/libexec/packagekitd ] || fail "PackageKit (packagekit) is not installed"

# One machine-wide install at a time, with the package test.
exec 9>/run/lock/lumora-package-test.lock
flock -w 600 9 || fail "another package test holds the lock"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then
  fail "$name is already installed on this machine; the test does not touch it"
fi

work=$(mktemp -d /tmp/lumora-packagekit-test.XXXXXX)
chmod 0755 "$work"
cleanup() {
  # After a failure the daemons' and the installer's logs stay for its reader.
  if [ $? -ne 0 ]; then mkdir -p "$work-logs" && cp "$work"/*.log "$work"/*.stderr "$work-logs/" 2>/dev/null || true; fi
  apt-get -o DPkg::Lock::Timeout=600 -y -q purge "$name" >/dev/null 2>&1 || true
  userdel "$user" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
userdel "$user" >/dev/null 2>&1 || true
useradd --system --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$user"
mkdir -p "$work/home" "$work/rules"
chown "$user" "$work/home"
install -m 0755 "$installer" "$work/lumora-update-installer"

# Runs inside the namespace: the daemons, then one installation as the user.
cat >"$work/inside.sh" <<'INSIDE'
#!/usr/bin/env bash
set -euo pipefail
work=$1 user=$2 package=$3 allow=$4
mount -t tmpfs tmpfs /run/dbus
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
dbus-daemon --system --nofork --nopidfile >"$work/dbus.log" 2>&1 & pids+=($!)
for _ in $(seq 50); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
/usr/lib/polkit-1/polkitd --no-debug >"$work/polkit.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames 2>/dev/null |
    grep -q PolicyKit1 && break
  sleep 0.1
done
/usr/libexec/packagekitd >"$work/packagekit.log" 2>&1 & pids+=($!)
# The update's private folder, as Lumora makes it: the user's, mode 0700.
folder="$work/home/lumora-update-test"
rm -rf "$folder" "$work/restarted"
install -d -m 0700 -o "$user" "$folder"
install -m 0600 -o "$user" "$package" "$folder/lumora-update.deb"
runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$work/home" \
  "$work/lumora-update-installer" --quiet "$folder/lumora-update.deb" --after 999999999 -- \
  /bin/sh -c "echo started again > '$work/home/restarted'" 2>"$work/installer-$allow.stderr" || true
[ ! -e "$folder" ] || { echo "the package's folder was left behind"; exit 1; }
[ -f "$work/home/restarted" ] || { echo "the program was not started again"; exit 1; }
INSIDE
chmod +x "$work/inside.sh"

SECONDS=0
echo "== allowed by polkit: installed"
unshare --mount --propagation private "$work/inside.sh" "$work" "$user" "$package" yes ||
  fail "allowed run: $(cat "$work/installer-yes.stderr" 2>/dev/null) $(tail -5 "$work/packagekit.log")"
[ "$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null)" = "install ok installed 2.1.0" ] ||
  fail "dpkg does not show $name 2.1.0 installed: $(cat "$work/installer-yes.stderr")"
apt-get -o DPkg::Lock::Timeout=600 -y -q purge "$name" >/dev/null

echo "== not allowed: refused, nothing installed"
unshare --mount --propagation private "$work/inside.sh" "$work" "$user" "$package" no || fail "refused run"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then fail "installed without the rule"; fi
grep -q "The update was not installed" "$work/installer-no.stderr" ||
  fail "the refusal was not told: $(cat "$work/installer-no.stderr")"
echo "refusal told: $(cat "$work/installer-no.stderr")"
echo "both cases in ${SECONDS}s"
