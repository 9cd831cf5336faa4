#!/bin/sh
# Checks the service unit with systemd's own verifier, on an instance of the
# template whose ExecStart names the built tool (the verifier wants the
# program to exist). Any complaint fails; a deliberately broken copy must be
# complained about, so the check is known to be able to fail.
#   watch_unit_test.sh UNIT_FILE TOOL
set -eu
unit=$1
tool=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not found (scripts/install-deps installs it): skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#/usr/local/bin/scenewatch-batch#$tool#" "$unit" > "$dir/scenewatch@.service"
if ! out=$(systemd-analyze verify "$dir/scenewatch@scene.service" 2>&1); then
  echo "systemd-analyze verify failed:"; echo "$out"; exit 1
fi
if [ -n "$out" ]; then
  echo "systemd-analyze verify complained:"; echo "$out"; exit 1
fi
sed 's/^ProtectSystem=strict/ProtectSystem=everything/' "$dir/scenewatch@.service" \
  > "$dir/broken@.service"
out=$(systemd-analyze verify "$dir/broken@scene.service" 2>&1) || true
if [ -z "$out" ]; then
  echo "systemd-analyze verify did not notice a broken unit"; exit 1
fi
echo "the unit verifies cleanly"
