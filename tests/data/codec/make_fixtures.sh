#!/usr/bin/env bash
# Makes the small files of the codec tests, one for each kind of file the
# photograph decoders must read as OpenCV does, from a 61 x 47 crop (odd
# sides, so rows need padding) of ../app/scene0.jpg. Needs ImageMagick. Run
# from this folder:  bash make_fixtures.sh
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert ../app/scene0.jpg -crop 61x47+300+200 +repage "$tmp/crop.png"
c="$tmp/crop.png"
convert "$c" -colorspace CMYK -quality 90 cmyk.jpg
convert "$c" -colorspace Gray -quality 90 grey.jpg
convert "$c" -interlace JPEG -quality 85 progressive.jpg
convert "$c" -sampling-factor 1x1 -quality 95 yuv444.jpg
convert "$c" -fuzz 12% -transparent "$(convert "$c" -format '%[pixel:p{0,0}]' info:)" PNG8:palette-trns.png
convert "$c" -colorspace Gray -threshold 50% -define png:bit-depth=1 -define png:color-type=0 grey1.png
convert "$c" -colorspace Gray -alpha set -channel A -evaluate set 60% +channel \
  -define png:color-type=4 grey-alpha.png
convert "$c" -depth 16 PNG48:rgb16.png
convert "$c" -alpha set -channel A -evaluate set 70% +channel PNG64:rgba16.png
convert "$c" -interlace PNG interlaced.png
convert "$c" BMP3:rgb24.bmp
convert "$c" -colors 200 -type Palette -compress None BMP3:palette8.bmp
convert "$c" -colors 200 -type Palette -compress RLE BMP3:rle8.bmp
convert "$c" -colors 16 -type Palette -define bmp3:format=4 BMP3:palette4.bmp
convert "$c" -monochrome BMP3:mono1.bmp
convert "$c" -alpha set -channel A -evaluate set 70% +channel BMP:argb32.bmp
convert "$c" -define bmp:subtype=RGB565 BMP:rgb565.bmp
convert "$c" -define bmp:subtype=RGB555 BMP:rgb555.bmp
