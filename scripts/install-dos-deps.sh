#!/usr/bin/env bash
# Installs what the DOS build (TARVE.EXE, the DOS VELT.EXE) and its DOSBox
# tests need. As root it installs with apt-get; otherwise it says what is
# missing and stops without installing anything.
#
# Build: g++ (its 16-bit mode and libstdc++'s freestanding headers), binutils
# (ld for elf_i386, objcopy), cmake. TARVE.EXE uses its own C runtime, so no
# 32-bit C library is needed.
# Tests: dosbox (Debian's 0.74), xvfb and xdotool (keys into DOSBox under a
# virtual display), python3; python3-pexpect for the test against the Linux
# tarve.
set -euo pipefail

packages=(g++ binutils cmake ninja-build python3 python3-pexpect dosbox xvfb xdotool)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-dos-deps: everything is installed" >&2
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-dos-deps: not root, nothing installed; missing: ${missing[*]}" >&2
  echo "install-dos-deps: run it as root, or: sudo apt-get install ${missing[*]}" >&2
  exit 0
fi

echo "install-dos-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
