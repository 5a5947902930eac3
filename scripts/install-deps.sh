#!/bin/sh
# Installs from Debian's packages what building, running and testing need.
set -e
packages="cmake ninja-build g++ pkg-config
  juce-modules-source libasound2-dev libx11-dev libxrandr-dev libxinerama-dev
  libxcursor-dev libxext-dev libxtst-dev libfreetype-dev libfontconfig1-dev
  libgtest-dev xvfb xauth openbox iproute2 util-linux nftables"

as_root=""
[ "$(id -u)" -eq 0 ] || as_root="sudo"

export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086
if ! $as_root apt-get install -y --no-install-recommends $packages; then
    $as_root apt-get update
    $as_root apt-get install -y --no-install-recommends $packages
fi
