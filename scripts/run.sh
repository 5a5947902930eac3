#!/bin/sh
# Installs what is needed, builds the application and starts it. The log file
# ZorvTarvane.log goes to the directory this is started from.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/plain" -G Ninja -DBUILD_TESTING=OFF
cmake --build "$top/build/plain" --target ZorvTarvane -j "$(nproc)"

if [ -z "$DISPLAY" ]; then
    echo "No display is set: starting the application on a virtual X server (Xvfb) instead."
    Xvfb :73 -screen 0 1024x768x24 -nolisten tcp &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null' EXIT
    sleep 1
    export DISPLAY=:73
fi
"$top/build/plain/ZorvTarvane"
