#!/usr/bin/env bash
# The Debian package, end to end: build it from a configuration without the development
# service (what a release trusts), check its metadata and payload, validate the desktop entry
# and the AppStream data, install it with dpkg, run the installed binary, and purge it again.
#
#   check-package.sh <source dir> <package build dir> <build type> <service origin>
#
# The package build folder sits beside the test's own build folder so that ccache (with a
# base_dir) reuses the objects already compiled there; only files that see the build
# settings compile again. The real dpkg install needs root; without it the payload is
# unpacked into a folder and checked there instead.
set -euo pipefail

source_dir=$1
build_dir=$2
build_type=$3
origin=$4
id=app.lumora.desktop
package=lumora-desktop
version=$(sed -n 's/^project(lumora VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

step "configure and build the package tree in $build_dir"
SECONDS=0
# The install step builds only what it installs: the test builds those targets itself.
# The release round trip (tests/release/round-trip.sh) builds its releases in the same folder
# with a version, an update key and a trusted certificate of its own: each is set here too.
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DLUMORA_DEV_SERVICE=OFF \
  -DLUMORA_SERVICE_ORIGIN="$origin" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DLUMORA_VERSION="$version" \
  -DLUMORA_UPDATE_PUBLIC_KEY= -DLUMORA_DEV_TRUST_CERT= >"$build_dir.configure.log" 2>&1 ||
  { cat "$build_dir.configure.log"; fail "configure"; }
cmake --build "$build_dir" --target lumora lumora-update-installer lumora_icons
echo "built in ${SECONDS}s"

step "cpack"
rm -rf "$build_dir/packages"
cpack --config "$build_dir/CPackConfig.cmake" -B "$build_dir/packages" >/dev/null
deb="$build_dir/packages/${package}_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no package at $deb: $(ls "$build_dir/packages")"
echo "packed in ${SECONDS}s: $deb"

step "metadata"
dpkg-deb --info "$deb"
[ "$(dpkg-deb --field "$deb" Package)" = "$package" ] || fail "package name"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb --field "$deb" Depends)
# dpkg-shlibdeps found these in the binary; nobody listed them by hand.
for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libsqlite3-0 libcurl4 libssl3 libbrotli1 libidn2-0; do
  [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
# The media decoders and parsers the web view needs, which WebKit only recommends.
for plugins in gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav; do
  [[ "$depends" == *"$plugins"* ]] || fail "Depends lacks $plugins: $depends"
done

step "payload"
payload=$(mktemp -d)
trap 'rm -rf "$payload"' EXIT
dpkg-deb -x "$deb" "$payload"
expected=(
  usr/bin/lumora
  usr/libexec/lumora/lumora-update-installer
  "usr/share/applications/$id.desktop"
  "usr/share/metainfo/$id.metainfo.xml"
)
for size in 16 24 32 48 64 128 256; do expected+=("usr/share/icons/hicolor/${size}x${size}/apps/$id.png"); done
listed=$(cd "$payload" && find . -type f | sed 's|^\./||' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
[ "$listed" = "$wanted" ] || fail "payload differs:"$'\n'"$(diff <(echo "$wanted") <(echo "$listed"))"
for size in 16 24 32 48 64 128 256; do
  got=$(identify -format '%wx%h' "$payload/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
  [ "$got" = "${size}x${size}" ] || fail "icon ${size}x${size} is $got"
done
desktop-file-validate "$payload/usr/share/applications/$id.desktop" || fail "desktop-file-validate"
grep -qx "StartupWMClass=$id" "$payload/usr/share/applications/$id.desktop" || fail "StartupWMClass"
grep -qx "Icon=$id" "$payload/usr/share/applications/$id.desktop" || fail "Icon"
appstreamcli validate --no-net "$payload/usr/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"
# The window sets its class and app id from the same text.
grep -qa "$id" "$payload/usr/bin/lumora" || fail "the binary does not carry $id"
# A build without the development service trusts only what the system trusts.
if grep -qa -- "-----BEGIN CERTIFICATE-----" "$payload/usr/bin/lumora"; then fail "a certificate is compiled in"; fi

if [ "$(id -u)" -ne 0 ]; then
  step "not root: the package was checked unpacked, not installed"
  exit 0
fi

step "install with apt, run, purge"
# One machine-wide install at a time, whoever else runs this test.
exec 9>/run/lock/lumora-package-test.lock
flock -w 600 9 || fail "another package test holds the lock"
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
  fail "$package is already installed on this machine; the test does not touch it"
fi
# Through apt, as a user installs a downloaded package; it also waits while someone else
# holds the package lock instead of failing at once.
apt=(apt-get -o DPkg::Lock::Timeout=600 -y -q --no-install-recommends)
cleanup() {
  "${apt[@]}" purge "$package" >/dev/null 2>&1 || true
  rm -rf "$payload"
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install "$(realpath "$deb")"
[ "$(dpkg-query -W -f='${Status}' "$package")" = "install ok installed" ] || fail "dpkg does not list it installed"
files=$(dpkg -L "$package" | while read -r path; do [ -f "$path" ] && echo "$path"; done)
missing=$(ldd /usr/bin/lumora | grep "not found" || true)
[ -z "$missing" ] || fail "the installed binary lacks libraries: $missing"
[ "$(/usr/bin/lumora --version)" = "Lumora $version" ] || fail "the installed lumora --version says: $(/usr/bin/lumora --version)"
/usr/bin/lumora --help | grep -q "$origin" || fail "--help does not name the service origin"
if /usr/bin/lumora --help | grep -q "Development build"; then fail "the packaged build trusts the development service"; fi
set +e
/usr/bin/lumora --no-such-option 2>/dev/null
status=$?
set -e
[ "$status" -eq 2 ] || fail "an unknown option ended with $status, not 2"
DEBIAN_FRONTEND=noninteractive "${apt[@]}" purge "$package"
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then fail "still installed after purge"; fi
while read -r path; do
  [ -z "$path" ] || [ ! -e "$path" ] || fail "left behind after purge: $path"
done <<<"$files"
echo "installed, ran and purged cleanly in ${SECONDS}s"
