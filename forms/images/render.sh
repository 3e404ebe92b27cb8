#!/usr/bin/env bash
# Renders the SVG sources to the PNGs kept in the resources (needs rsvg-convert,
# Debian package librsvg2-bin). Run after editing an SVG and commit both.
set -euo pipefail
cd "$(dirname "$0")"
for size in 48 32 24 16; do
  rsvg-convert -w "$size" -h "$size" tezorak2demo.svg -o "tezorak2demo-$size.png"
done
rsvg-convert -w 16 -h 16 read.svg -o read-16.png
