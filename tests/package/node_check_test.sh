#!/usr/bin/env bash
# scripts/install-deps stops on a Node.js older than ui/package.json's
# "engines" with a message naming the minimum and how to get a newer one, and
# lets newer ones through. A stand-in `node` first on PATH reports each version.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
FAKE=$(mktemp -d)
trap 'rm -rf "$FAKE"' EXIT
status=0
while read -r version expect; do
  printf '#!/bin/sh\necho %s\n' "$version" >"$FAKE/node"
  chmod +x "$FAKE/node"
  set +e
  out=$(PATH="$FAKE:$PATH" "$ROOT/scripts/install-deps" --run 2>&1)
  rc=$?
  set -e
  if [ "$expect" = refuse ]; then
    if [ $rc -eq 0 ] || ! grep -q "Node.js $version is too old" <<<"$out" || ! grep -q '\^20.19.0 || >=22.13.0' <<<"$out" ||
      ! grep -q 'nvm install 22' <<<"$out"; then
      echo "FAIL: $version should be refused with the minimum named (rc=$rc): $out"
      status=1
    fi
  elif [ $rc -ne 0 ]; then
    echo "FAIL: $version should pass (rc=$rc): $out"
    status=1
  fi
done <<'CASES'
v18.19.0 refuse
v20.18.1 refuse
v21.7.3 refuse
v22.12.0 refuse
v20.19.0 accept
v22.13.0 accept
v24.3.0 accept
CASES
exit $status
