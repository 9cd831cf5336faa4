#!/usr/bin/env bash
# The batch front end reads and writes photographs with libpng and
# libjpeg-turbo itself: neither OpenCV's image-file module nor its GUI module
# may be among the shared objects it loads (they bring a hundred more).
#   batch_shared_objects.sh <scenewatch-batch>
set -euo pipefail
batch=${1:?usage: batch_shared_objects.sh <scenewatch-batch>}
listing=$(LD_TRACE_LOADED_OBJECTS=1 "$batch" --version)
count=$(grep -c '=>' <<<"$listing" || true)
echo "$count shared objects"
for forbidden in libopencv_imgcodecs libopencv_highgui libgdal libhdf5; do
  if grep -q "$forbidden" <<<"$listing"; then
    echo "FAIL: $batch loads $forbidden" >&2
    exit 1
  fi
done
for needed in libpng16 libjpeg libopencv_core; do
  if ! grep -q "$needed" <<<"$listing"; then
    echo "FAIL: $batch does not load $needed (the listing is not what this test expects)" >&2
    exit 1
  fi
done
# Well below the 140 of the image-file module; a few more for new features.
if [ "$count" -gt 40 ]; then
  echo "FAIL: $count shared objects" >&2
  exit 1
fi
