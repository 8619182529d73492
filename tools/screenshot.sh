#!/bin/sh
# Writes docs/mainwindow.png: the workbench started without a screen on a fresh
# sample database, with customer.dbf opened from the explorer tree.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
make --no-print-directory build BUILD="$BUILD"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$BUILD/bin/trvtool" sample "$tmp/sample" >/dev/null
mkdir -p "$tmp/program" "$tmp/runtime"
chmod 700 "$tmp/runtime"
# Our own program directory and settings, so the user's TRV40.urn and last view play no part.
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$tmp/runtime" \
TRV_CONFIG="$tmp/sample/engine.cfg" TRV_PROGRAM_DIR="$tmp/program" \
    "$BUILD/bin/trv40_screenshot" docs/mainwindow.png
echo "wrote docs/mainwindow.png"
