#!/usr/bin/env bash
# Installs what TARVE needs beyond the machine image.
#
#   scripts/setup.sh          what building and running the program needs (and
#                             scripts/demo.sh: tmux)
#   scripts/setup.sh tests    that, and what the tests, sanitizers, fuzzers and
#                             benchmarks need (scripts/test.sh runs this)
#
# As root it installs with apt-get; otherwise it names what is missing and
# fails.
set -euo pipefail

# The program: the host's tarve and VELT.EXE, and TARVE.EXE (g++ in 16-bit
# mode with binutils' ld and objcopy; TARVE.EXE has its own C runtime).
packages=(cmake ninja-build g++ binutils tmux)
what="the program"
if [ "${1:-}" = tests ]; then
  # Unit tests (GoogleTest), scenario tests (pexpect, socat, picocom), the
  # DOS tests (dosbox under Xvfb, driven with xdotool; nasm assembles the
  # DOS benchmark's reference loop), the fuzzers (clang with libFuzzer's
  # runtime), the line monitor's picture (matplotlib) and its reader's
  # property tests (hypothesis), the real serial drivers' test (QEMU, a
  # busybox guest).
  # libbenchmark-dev and libc6-dev-i386 come from the earlier list of the
  # test machine; no build step needs them today.
  packages+=(libgtest-dev libbenchmark-dev python3-pexpect socat picocom dosbox xvfb xdotool nasm
             clang libclang-rt-14-dev libc6-dev-i386 python3-matplotlib
             python3-hypothesis qemu-system-x86 busybox-static)
  what="the program and its tests"
elif [ $# -gt 0 ]; then
  echo "usage: scripts/setup.sh [tests]" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing for $what: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "setup: missing for $what: ${missing[*]}" >&2
  echo "setup: install them (sudo apt-get install ${missing[*]}) or run this as root" >&2
  exit 1
fi
