#!/usr/bin/env bash
# The default run of the bundled sample scene leaves the bytes it always has:
# the model, the five result images of the last photograph and the standard
# output (tests/data/golden/sample-scene.sha256). Options given with their
# default values leave the same bytes.
#   batch_golden_test.sh BATCH PROJECT_ROOT SUMS WORK_DIR
set -euo pipefail
batch=$1 root=$2 sums=$3 work=$4
check() {
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$root" && "$batch" --workdir "$work" --seed 1 "$@" samples/scene/shore*.jpg) \
    > "$work/transcript.txt"
  if ! (cd "$work" && sha256sum --quiet -c "$sums"); then
    echo "FAIL: the run with '$*' differs from the golden bytes" >&2
    exit 1
  fi
}
check
check --reference previous --contrast-threshold 0.15
echo "golden bytes unchanged"
