#!/bin/sh
# Installs what the scan benchmark compares against: ocrmypdf, the Debian
# package, at its defaults. Only the benchmark needs it; the terminal and its
# tests do not.
set -eu
if command -v ocrmypdf >/dev/null 2>&1; then
  echo "ocrmypdf $(ocrmypdf --version) is installed"
  exit 0
fi
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 ocrmypdf
echo "ocrmypdf $(ocrmypdf --version) is installed"
