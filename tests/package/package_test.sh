#!/usr/bin/env bash
# The packages as an installer gets them: scripts/package builds both, their
# contents are listed and checked, lintian finds nothing unexplained, they
# install with apt-get, the installed commands answer --version/--help, and
# the installed terminal and endpoint work together (installed.test.mjs).
# Installs into the machine, so it needs root or password-less sudo (CI is
# root); the packages are purged again at the end unless they were installed
# before.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${CORVANE_BUILD_DIR:-$ROOT/build}
cd "$ROOT"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then SUDO="sudo -n"; else
    echo "SKIP: installing packages needs root or password-less sudo"
    exit 77
  fi
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

CORVANE_BUILD_DIR=$BUILD_DIR scripts/package
version=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' ui/package.json | head -n 1)
arch=$(dpkg --print-architecture)
TERMINAL_DEB="$BUILD_DIR/corvane_${version}_${arch}.deb"
CLOUD_DEB="$BUILD_DIR/corvane-cloud_${version}_${arch}.deb"
[ -f "$TERMINAL_DEB" ] || fail "no $TERMINAL_DEB"
[ -f "$CLOUD_DEB" ] || fail "no $CLOUD_DEB"

# Contents: every file an installation relies on, with its mode where it matters.
check_contents() {
  local deb=$1; shift
  local listing
  listing=$(dpkg-deb -c "$deb")
  for want in "$@"; do
    grep -Eq -- "$want" <<<"$listing" || fail "$(basename "$deb") lacks $want; it has:
$listing"
  done
}
check_contents "$TERMINAL_DEB" \
  ' \./usr/bin/corvane -> \.\./lib/corvane/corvane$' \
  '^-rwxr-xr-x .* \./usr/lib/corvane/corvane$' \
  '^-rwxr-xr-x .* \./usr/lib/corvane/corvane-scan-engine$' \
  ' \./usr/lib/corvane/resources/corvane-scan-engine\.zip$' \
  ' \./usr/share/applications/za\.co\.corvane\.terminal\.desktop$' \
  ' \./usr/share/icons/hicolor/128x128/apps/za\.co\.corvane\.terminal\.png$' \
  ' \./usr/share/metainfo/za\.co\.corvane\.terminal\.metainfo\.xml$' \
  ' \./etc/corvane/installation\.ini$' \
  ' \./usr/share/man/man1/corvane\.1\.gz$' \
  ' \./usr/share/doc/corvane/copyright$'
check_contents "$CLOUD_DEB" \
  '^-rwxr-xr-x .* \./usr/bin/corvane-cloud$' \
  ' \./lib/systemd/system/corvane-cloud\.service$' \
  ' \./etc/corvane/cloud\.ini$' \
  ' \./usr/share/doc/corvane-cloud/TLS\.md$' \
  ' \./usr/share/doc/corvane-cloud/copyright$'
# The packaged archive holds the engine where provisioning unpacks it from.
unzip_list=$(python3 -c 'import sys,zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' \
  "$BUILD_DIR/resources/corvane-scan-engine.zip")
grep -qx 'App/corvane-scan-engine' <<<"$unzip_list" || fail "engine archive lacks App/corvane-scan-engine"

dpkg-deb -f "$TERMINAL_DEB" Depends | grep -q 'libwebkit2gtk-4.1' || fail "corvane does not depend on WebKitGTK"
dpkg-deb -f "$TERMINAL_DEB" Depends | grep -q 'tesseract-ocr-eng' || fail "corvane does not depend on the OCR data"
dpkg-deb -f "$TERMINAL_DEB" Depends | grep -q 'libzxing2' || fail "corvane does not depend on ZXing (cover sheets)"
dpkg-deb -f "$CLOUD_DEB" Depends | grep -q 'libsqlite3' || fail "corvane-cloud does not depend on SQLite"

# Desktop entry and AppStream metadata as their own validators see them.
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate packaging/terminal/za.co.corvane.terminal.desktop
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --pedantic "$BUILD_DIR/packaging/za.co.corvane.terminal.metainfo.xml" ||
    fail "AppStream metadata does not validate"
fi

# lintian: the tags we accept are listed, each with its reason, in
# packaging/lintian-accepted; anything else fails.
if command -v lintian >/dev/null; then
  accepted=$(awk '!/^#/ && NF {print $1}' packaging/lintian-accepted | paste -sd '|')
  report=$(lintian --tag-display-limit 0 "$TERMINAL_DEB" "$CLOUD_DEB" 2>&1 || true)
  unexplained=$(grep -E '^[EWI]: ' <<<"$report" || true)
  if [ -n "$accepted" ]; then
    unexplained=$(grep -Ev "^[EWI]: [^ ]+ ($accepted)( |$)" <<<"$unexplained" || true)
  fi
  [ -z "$unexplained" ] || fail "lintian:
$unexplained"
else
  fail "lintian is not installed (scripts/install-deps --test installs it)"
fi

# Install the way the README says, and purge again afterwards.
preinstalled=()
for p in corvane corvane-cloud; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && preinstalled+=("$p")
done
cleanup() {
  if [ ${#preinstalled[@]} -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -qq -o DPkg::Lock::Timeout=600 corvane corvane-cloud \
      >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends \
  "$TERMINAL_DEB" "$CLOUD_DEB" >/tmp/corvane-package-install.$$ 2>&1 ||
  { cat /tmp/corvane-package-install.$$; rm -f /tmp/corvane-package-install.$$; fail "apt-get install"; }
rm -f /tmp/corvane-package-install.$$

getent passwd corvane-cloud >/dev/null || fail "no corvane-cloud system account"
[ "$(stat -c '%a %U %G' /etc/corvane/cloud-api-key)" = "640 root corvane-cloud" ] ||
  fail "cloud-api-key: $(stat -c '%a %U %G' /etc/corvane/cloud-api-key)"

# Console answers: no window, no port, status 0.
env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/corvane --version | grep -qx "corvane $version" || fail "corvane --version"
env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/corvane --help | grep -q -- '--init-installation' || fail "corvane --help"
/usr/bin/corvane-cloud --version | grep -qx "corvane-cloud $version" || fail "corvane-cloud --version"
/usr/bin/corvane-cloud --help | grep -q -- '--check-config' || fail "corvane-cloud --help"
/usr/bin/corvane-cloud --config /etc/corvane/cloud.ini --check-config | grep -q 'configuration OK' ||
  fail "corvane-cloud --check-config on the packaged settings"
if CORVANE_CLOUD_LISTEN=0.0.0.0:8443 /usr/bin/corvane-cloud --config /etc/corvane/cloud.ini --check-config 2>/dev/null; then
  fail "--check-config passed plain HTTP on a public address"
fi

tests/e2e/with-display node --test --test-concurrency=1 tests/package/installed.test.mjs
echo "packages OK"
