# Shared by the release tests (sourced): the machine-wide package lock, the wait for the
# package manager, and the system daemons in a namespace of the test's own. Sourcing it
# skips the test (status 77) unless it runs as root, and fails it without PackageKit.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
[ -x /usr/libexec/packagekitd ] || fail "PackageKit (packagekit) is not installed"

# One machine-wide install at a time, with the package test.
lock_package_tests() {
  exec 9>/run/lock/lumora-package-test.lock
  flock -w 600 9 || fail "another package test holds the lock"
}

# PackageKit waits without end while another program holds dpkg's lock, so each installation
# starts once nobody holds it (another apt on this machine), waiting 10 minutes at most.
wait_for_package_manager() {
  local frontend holder
  frontend=$(stat -c %i /var/lib/dpkg/lock-frontend 2>/dev/null) || return 0
  for _ in $(seq 600); do
    holder=$(awk -v inode="$frontend" '{ split($6, id, ":"); if (id[3] == inode) print $5 }' /proc/locks | head -1)
    [ -n "$holder" ] || return 0
    sleep 1
  done
  fail "the package manager's lock stayed held for 10 minutes by process $holder ($(cat /proc/"$holder"/comm 2>/dev/null))"
}

# in_release_namespace WORK ALLOW USER SECONDS COMMAND [ARGUMENT...]: runs COMMAND in new
# mount and process namespaces with a system bus, polkitd and packagekitd of their own (with
# ALLOW=yes a polkit rule lets USER do anything PackageKit offers), all ended with the
# namespace, and the whole bounded by SECONDS. The daemons log to WORK/*.log.
in_release_namespace() {
  local work=$1 allow=$2 user=$3 seconds=$4
  shift 4
  timeout -k 5 "$seconds" unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
    "$(dirname "${BASH_SOURCE[0]}")/system-daemons.sh" "$work" "$allow" "$user" "$@"
  local status=$?
  [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || echo "the namespace ran past ${seconds}s and was ended" >&2
  return "$status"
}
