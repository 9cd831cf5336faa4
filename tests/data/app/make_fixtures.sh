#!/usr/bin/env bash
# Makes the photographs of the application tests from two Debian photographs
# (see tests/data/README.md). Needs ImageMagick. Run from this folder:
#   bash make_fixtures.sh /work/shared/data/large-photos
# The scene is the forest path, 960 x 600 after scaling by 3/8, of which
# every view shows an 800 x 600 window:
#   scene0.jpg   the window at x = 80
#   scene1.jpg   the window at x = 81 and 3 % brighter (a second empty view)
#   shifted.jpg  the window at x = 60: the scene 20 pixels further right
#   object.jpg   scene0 with a 120 x 90 piece of the wooden board on it
set -euo pipefail
src=${1:?usage: make_fixtures.sh <large-photos folder>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert "$src/plasma-Path-2560x1600.jpg" -filter Lanczos -resize 960x600 "$tmp/path.png"
convert "$src/mate-Wood-2560x1920.jpg" -filter Lanczos -resize 120x90 "$tmp/wood.png"
convert "$tmp/path.png" -crop 800x600+80+0 +repage -quality 90 scene0.jpg
convert "$tmp/path.png" -crop 800x600+81+0 +repage -modulate 103 -quality 90 scene1.jpg
convert "$tmp/path.png" -crop 800x600+60+0 +repage -quality 90 shifted.jpg
convert "$tmp/path.png" -crop 800x600+80+0 +repage "$tmp/wood.png" -geometry +330+260 \
  -composite -quality 90 object.jpg
