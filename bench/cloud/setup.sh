#!/bin/sh
# Installs what the endpoint benchmark compares its ping against: nginx, the
# Debian package (nginx-light, else nginx). The bench starts its own nginx
# from a private prefix and configuration on loopback and stops it again; the
# package's own service is not needed and may stay stopped.
set -eu
find_nginx() {
  for n in /usr/sbin/nginx "$(command -v nginx 2>/dev/null || true)"; do
    [ -n "$n" ] && [ -x "$n" ] && { echo "$n"; return 0; }
  done
  return 1
}
if n=$(find_nginx); then
  echo "$($n -v 2>&1) is installed at $n"
  exit 0
fi
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 nginx-light ||
  $SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 nginx
n=$(find_nginx)
echo "$($n -v 2>&1) is installed at $n"
