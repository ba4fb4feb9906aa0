#!/usr/bin/env bash
# Lumora's update installer against the real PackageKit, as a person meets it: a system bus,
# polkit and PackageKit started by this test in private mount and process namespaces
# (/run/dbus and the polkit rules folder are the test's own there; nothing on the machine
# changes, and every daemon ends with the namespace), an unprivileged user, and a Debian
# package "lumora-desktop" handed over as Lumora hands it.
#   1. with a polkit rule that lets the user install: the package is installed (dpkg shows
#      it), the installer removes the package's folder and starts the program it was given;
#   2. without the rule: the installation is refused, the program is started all the same,
#      the folder goes, and nothing is installed;
#   3. with the rule, while another program holds the package manager's lock: PackageKit
#      waits for it, the installer gives up at its wait limit with a text that says so,
#      cancels the transaction, starts the program, and nothing is installed;
#   4. the same wait, and packagekitd ends meanwhile: the installer says so at once instead of
#      waiting for a Finished that never comes.
# Every wait is bounded; a wait that runs out fails the test with what was last heard.
# The test removes what it made: the user, the installed package, the daemons it started.
#
#   packagekit-install.sh <lumora-update-installer> <package of lumora-desktop 2.1.0>
# Needs root (CTest skips it otherwise: status 77).
set -euo pipefail
installer=$1
package=$2
user=lumora-release-test
name=lumora-desktop
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=tests/release/namespace.sh
source "$here/namespace.sh"

lock_package_tests
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then
  fail "$name is already installed on this machine; the test does not touch it"
fi

work=$(mktemp -d /tmp/lumora-packagekit-test.XXXXXX)
chmod 0755 "$work"
cleanup() {
  # After a failure the daemons' and the installer's logs stay for its reader.
  if [ $? -ne 0 ]; then mkdir -p "$work-logs" && cp "$work"/*.log "$work"/*.stderr "$work-logs/" 2>/dev/null || true; fi
  [ -z "${holder:-}" ] || kill "$holder" 2>/dev/null || true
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

# One installation as the user, inside the namespace (system_daemons has started).
cat >"$work/install-as-user.sh" <<'INSIDE'
#!/usr/bin/env bash
set -euo pipefail
work=$1 user=$2 package=$3 case=$4 limit=$5
# The update's private folder, as Lumora makes it: the user's, mode 0700.
folder="$work/home/lumora-update-test"
rm -rf "$folder" "$work/home/restarted"
install -d -m 0700 -o "$user" "$folder"
install -m 0600 -o "$user" "$package" "$folder/lumora-update.deb"
# PackageKit going away while the transaction waits (it crashed, or was stopped).
if [ "$case" = gone ]; then (sleep 4 && kill "$(cat "$work/packagekitd.pid")") & fi
runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$work/home" \
  "$work/lumora-update-installer" --quiet "$folder/lumora-update.deb" --after 999999999 --wait-limit "$limit" -- \
  /bin/sh -c "echo started again > '$work/home/restarted'" 2>"$work/installer-$case.stderr" || true
[ ! -e "$folder" ] || { echo "the package's folder was left behind"; exit 1; }
[ -f "$work/home/restarted" ] || { echo "the program was not started again"; exit 1; }
INSIDE
chmod +x "$work/install-as-user.sh"

# One case: the daemons in fresh namespaces, the rule (or none), the installation, and the
# whole of it bounded by the installer's limit and the daemons' start.
run_case() { # case allow limit
  in_release_namespace "$work" "$2" "$user" $(($3 + 90)) "$work/install-as-user.sh" "$work" "$user" "$package" "$1" "$3"
}

SECONDS=0
echo "== allowed by polkit: installed"
wait_for_package_manager
run_case yes yes 120 || fail "allowed run: $(cat "$work/installer-yes.stderr" 2>/dev/null) $(tail -5 "$work/packagekit.log")"
[ "$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null)" = "install ok installed 2.1.0" ] ||
  fail "dpkg does not show $name 2.1.0 installed: $(cat "$work/installer-yes.stderr")"
apt-get -o DPkg::Lock::Timeout=600 -y -q purge "$name" >/dev/null
echo "allowed case done at ${SECONDS}s"

echo "== not allowed: refused, nothing installed"
wait_for_package_manager
run_case no no 120 || fail "refused run: $(cat "$work/installer-no.stderr" 2>/dev/null)"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then fail "installed without the rule"; fi
grep -q "The update was not installed" "$work/installer-no.stderr" ||
  fail "the refusal was not told: $(cat "$work/installer-no.stderr")"
echo "refusal told: $(cat "$work/installer-no.stderr")"
echo "refused case done at ${SECONDS}s"

# A case run while this test holds dpkg's lock, as another installing program would:
# `waited` is how long the installation took; the installer's text must contain TEXT, and
# nothing may be installed.
while_locked() { # case limit text max_seconds
  wait_for_package_manager
  coproc HOLD { exec perl "$here/hold-dpkg-lock.pl" 120; }
  holder=$HOLD_PID
  read -r -t 10 held <&"${HOLD[0]}" && [ "$held" = held ] || fail "could not take the package manager's lock"
  local started=$SECONDS
  run_case "$1" yes "$2" || fail "$1 run: $(cat "$work/installer-$1.stderr" 2>/dev/null)"
  waited=$((SECONDS - started))
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=
  grep -q "$3" "$work/installer-$1.stderr" || fail "$1 was not told: $(cat "$work/installer-$1.stderr")"
  [ "$waited" -lt "$4" ] || fail "the installer took ${waited}s to end in case $1"
  wait_for_package_manager
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then fail "installed in case $1"; fi
  echo "$1 told after ${waited}s: $(cat "$work/installer-$1.stderr")"
}

echo "== the package manager busy: given up at the 8 s wait limit, nothing installed"
while_locked busy 8 "another program kept the package manager busy" 60

echo "== PackageKit gone while it waits: given up at once, nothing installed"
while_locked gone 300 "PackageKit) stopped before the installation finished" 120
echo "all cases in ${SECONDS}s"
