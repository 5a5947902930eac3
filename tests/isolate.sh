#!/bin/sh
# Runs one test in network, mount and host-name namespaces of its own, so that the fixed
# ports, the driver folder under /run and the host name belong to that test alone and
# tests can run side by side. Needs root, as CI has.
exec unshare --net --mount --uts --propagation private \
    sh -c 'ip link set lo up && mount -t tmpfs zorv-run /run && exec "$@"' isolate "$@"
