#!/bin/sh
# Renders the application icons from tidewatch.svg. Needs rsvg-convert
# (librsvg2-bin), ImageMagick's convert and png2icns (icnsutils).
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

render() { rsvg-convert --width "$1" --height "$1" tidewatch.svg --output "$2"; }

render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
render 512 512x512.png
render 512 icon.png

for size in 16 24 32 48 64 128 256 512; do render "$size" "$work/$size.png"; done
convert "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" \
  "$work/128.png" "$work/256.png" icon.ico
png2icns icon.icns "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" \
  "$work/256.png" "$work/512.png" >/dev/null
