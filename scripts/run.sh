#!/bin/sh
# Installs what is needed, builds the application and starts it. The log file
# ZorvTarvane.log goes to the directory this is started from.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/app" -G Ninja -DBUILD_TESTING=OFF
cmake --build "$top/build/app" --target ZorvTarvane -j "$(nproc)"

if [ -z "$DISPLAY" ]; then
    echo "No display is set: starting the application on a virtual X server (Xvfb) instead."
    number=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number" &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null; rm -f "$number"' EXIT
    while [ ! -s "$number" ]; do sleep 0.1; done
    DISPLAY=:$(cat "$number")
    export DISPLAY
    echo "Xvfb runs on display $DISPLAY."
fi
"$top/build/app/ZorvTarvane"
