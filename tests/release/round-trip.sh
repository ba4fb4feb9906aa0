#!/usr/bin/env bash
# An update as a person meets it, from one tree: scripts/release makes release 2.0.12 and
# release 2.1.0 (signed with a key made for this run), 2.0.12 is installed from its package,
# and an unprivileged user runs it on a desktop of its own (X display, session bus, keyring,
# notification service) against the development service offering the 2.1.0 release folder,
# with a system bus, polkit and PackageKit in namespaces of the test's own (namespace.sh).
#   1. a polkit rule lets the user install: the page keeps a cache entry, a localStorage
#      item and a cookie, maximises the window, and presses Install; dpkg then shows 2.1.0, a
#      new Lumora process runs /usr/bin/lumora 2.1.0, its page finds nothing newer to offer,
#      and everything 2.0.12 kept is there: the new version's first start on old data;
#   2. 2.0.12 again, no rule: the page presses Install, polkit refuses, the installer starts
#      the old Lumora again (a new process, 2.0.12), the refusal reaches the desktop as a
#      notification, everything kept is still there, and dpkg still shows 2.0.12.
# The test removes what it made: the user, the installed package, the daemons, the key.
#
#   round-trip.sh SOURCE_DIR RELEASE_BUILD_DIR BUILD_TYPE SERVICE_ORIGIN DEV_CERT DEVSERVICE DESKTOP_RECORDER
# Needs root (skipped otherwise: status 77).
set -euo pipefail
source_dir=$1 build_dir=$2 build_type=$3 origin=$4 dev_cert=$5 devservice=$6 recorder=$7
here=$(cd "$(dirname "$0")" && pwd)
user=lumora-release-test
name=lumora-desktop
arch=$(dpkg --print-architecture)

# shellcheck source=tests/release/namespace.sh
source "$here/namespace.sh"

SECONDS=0
work=$(mktemp -d /tmp/lumora-round-trip.XXXXXX)
chmod 0755 "$work"
service=
cleanup() {
  local status=$?
  [ -z "$service" ] || { kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; } || true
  # After a failure everything the run wrote stays for its reader (the key is not kept).
  if [ "$status" -ne 0 ]; then
    rm -rf "$work-logs" && mkdir -p "$work-logs" &&
      cp -r "$work"/*.log "$work"/*.jsonl "$work"/out "$work"/*.stderr "$work-logs/" 2>/dev/null || true
    echo "logs: $work-logs" >&2
  fi
  apt-get -o DPkg::Lock::Timeout=600 -y -q purge "$name" >/dev/null 2>&1 || true
  userdel "$user" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== two releases from this tree, signed with a key made for this run"
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null </dev/null
for version in 2.0.12 2.1.0; do
  "$source_dir/scripts/release" --version "$version" --key "$work/release.key" --out "$work/release-$version" \
    --build-dir "$build_dir" --notes "Round trip $version" -- -DCMAKE_BUILD_TYPE="$build_type" \
    -DLUMORA_SERVICE_ORIGIN="$origin" -DLUMORA_DEV_TRUST_CERT="$dev_cert" \
    -DLUMORA_UPDATE_PUBLIC_KEY="$(base64 -w0 "$work/release.pub")" >"$work/release-$version.log" 2>&1 ||
    { tail -20 "$work/release-$version.log"; fail "scripts/release --version $version"; }
done
rm -f "$work/release.key"
old="$work/release-2.0.12/${name}_2.0.12_$arch.deb"
echo "released in ${SECONDS}s"

lock_package_tests
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then
  fail "$name is already installed on this machine; the test does not touch it"
fi
# The development service's port, shared with the end-to-end tests.
exec 8>>/tmp/lumora-devservice-port.lock
flock -w 900 8 || fail "the development service's port stayed taken"

userdel "$user" >/dev/null 2>&1 || true
useradd --system --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$user"
install -d -m 0700 -o "$user" "$work/home"
install -d -m 0755 -o "$user" "$work/out"
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q --no-install-recommends "$@"; }
installed() { dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null || true; }

# What a start of Lumora found of what the first one kept: the cache entry, the web profile's
# localStorage and cookie, the maximised window (window.json); "" when all of it.
lost() { jq -r '.kept | [
    (if (.cache | tostring | contains("kept across versions")) then empty else "the cache entry" end),
    (if .local_storage == "kept" then empty else "localStorage" end),
    (if .cookie then empty else "the cookie" end),
    (if .maximized then empty else "the maximised window" end)] | join(", ")' <<<"$1"; }

# One round: 2.0.12 installed, the service offering 2.1.0, the user's desktop until the
# page reports a start that did not install.
round() { # phase allow
  wait_for_package_manager
  apt_get install --allow-downgrades "$old" >"$work/apt-$1.log" 2>&1 || fail "apt install 2.0.12: $(tail -5 "$work/apt-$1.log")"
  [ "$(installed)" = "install ok installed 2.0.12" ] || fail "2.0.12 is not installed: $(installed)"
  "$devservice" --release-folder "$work/release-2.1.0" --scenario "$here/round-trip.js" --param "phase=$1" \
    --report-file "$work/reports.jsonl" --data "$work/service-data" >"$work/devservice-$1.log" 2>&1 &
  service=$!
  for _ in $(seq 150); do curl -sf --cacert "$dev_cert" "$origin/test/params" >/dev/null && break; sleep 0.1; done
  curl -sf --cacert "$dev_cert" "$origin/test/params" >/dev/null ||
    fail "the development service did not answer at $origin within 15 s: $(tail -3 "$work/devservice-$1.log")"
  in_release_namespace "$work" "$2" "$user" 400 runuser -u "$user" -- env -i PATH=/usr/bin:/bin \
    "$here/user-session.sh" "$work" "$1" "$recorder" 300 || fail "round $1: $(tail -3 "$work/out/$1-lumora.stderr" 2>/dev/null)"
  kill "$service" && wait "$service" 2>/dev/null || true
  service=
}
# The page's reports of round $1, one JSON object per start of Lumora.
starts() { jq -c --arg phase "$1" 'select(.data.type == "round_trip" and .data.phase == $phase) | .data' "$work/reports.jsonl"; }

# After round $1: dpkg shows version $2, and the last start of Lumora was a new process
# running /usr/bin/lumora, which is $2.
now_running() { # phase version
  [ "$(installed)" = "install ok installed $2" ] || fail "round $1: dpkg shows $(installed), not $2"
  read -r first_pid <"$work/out/$1-first-pid"
  read -r last_pid last_exe <"$work/out/$1-last-lumora"
  [ "$last_pid" != "$first_pid" ] || fail "round $1: no new Lumora process after Install"
  [ "$last_exe" = /usr/bin/lumora ] || fail "round $1: the last Lumora runs $last_exe"
  [ "$(/usr/bin/lumora --version)" = "Lumora $2" ] || fail "round $1: /usr/bin/lumora says $(/usr/bin/lumora --version)"
}

echo "== allowed by polkit: Install brings 2.1.0"
round update yes
starts update
now_running update 2.1.0
[ "$(starts update | head -1 | jq -r '.update.status + " " + .update.version + " " + (.install | tostring)')" = "ready 2.1.0 true" ] ||
  fail "2.0.12 did not offer and install 2.1.0: $(starts update | head -1)"
after=$(starts update | tail -1)
[ "$(jq -r .update.status <<<"$after")" = idle ] || fail "the new Lumora still offers an update: $after"
[ -z "$(lost "$after")" ] || fail "2.1.0 lost what 2.0.12 kept: $(lost "$after"): $after"
echo "updated: dpkg 2.1.0, Lumora process $first_pid -> $last_pid ($last_exe 2.1.0), all kept"

echo "== no rule: Install refused, the old version again, the person told"
round refused no
starts refused
now_running refused 2.0.12
[ "$(starts refused | head -1 | jq -r .install)" = true ] || fail "the page did not press Install: $(starts refused)"
again=$(starts refused | tail -1)
[ "$(jq -r .update.status <<<"$again")" = ready ] || fail "the old Lumora does not offer the update again: $again"
[ -z "$(lost "$again")" ] || fail "the refused update lost $(lost "$again"): $again"
told=$(jq -c 'select(.kind == "notify")' "$work/out/refused-desktop.jsonl" 2>/dev/null || true)
grep -q "Lumora was not updated" <<<"$told" || fail "the refusal reached no notification: $told"
grep -qi "authenti\|authori" <<<"$told" || fail "the notification does not say polkit refused: $told"
echo "refused: dpkg 2.0.12, Lumora process $first_pid -> $last_pid, told: $(jq -r '.body // .' <<<"$told" | head -1)"
echo "round trip in ${SECONDS}s"
