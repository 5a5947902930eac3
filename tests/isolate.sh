#!/bin/sh
# Runs one test in network, mount and host-name namespaces of its own, with loopback up,
# so that tests can run side by side. Made private to it:
# - /run: the driver folder;
# - /var/tmp: JUCE's single-instance lock, which is for the whole machine;
# - /tmp/.X11-unix and /var/lib/xkb: X servers started in separate network namespaces all
#   get display :0, and would otherwise share the display socket and the compiled keymap.
# Needs root, as CI has.
exec unshare --net --mount --uts --propagation private sh -c '
    ip link set lo up || exit 1
    for folder in /run /var/tmp /tmp/.X11-unix /var/lib/xkb; do
        mkdir -p "$folder" && mount -t tmpfs zorv-private "$folder" || exit 1
    done
    chmod 1777 /tmp/.X11-unix
    exec "$@"' isolate "$@"
