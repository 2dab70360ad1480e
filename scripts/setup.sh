#!/usr/bin/env bash
# Installs what building and testing TARVE needs beyond the machine image.
# As root it installs with apt-get; otherwise it says what is missing.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libbenchmark-dev python3-pexpect tmux socat
          libc6-dev-i386 dosbox xvfb xdotool picocom clang libclang-rt-14-dev
          qemu-system-x86 busybox-static)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "setup: these packages are missing: ${missing[*]}" >&2
  echo "setup: install them (sudo apt-get install ${missing[*]}) or run this as root" >&2
  exit 1
fi
