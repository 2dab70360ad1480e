#!/usr/bin/env bash
# Builds and runs the benchmarks; exits non-zero when a run failed or a
# target was missed (a loaded machine can miss one: that is not a test
# failure, see scripts/test.sh).
#
# First what a player gets (tests/bench/e2e_bench.py): two real tarves and two
# real stand-in games over TCP and a pty pair, each UART model and speed,
# timed from the launch key to the game's return; goodput against the line's
# byte rate (speed / 10), delivery against the frame time, each process's CPU
# share, and the targets checked. Then the in-process figures of the queues
# and handlers (uart_bench) and of NetISR (link_bench), two emulated PCs in
# one program, with bytes per interrupt as the UARTs counted them. Last, on
# DOS: TARVE.EXE and the stand-in game in DOSBox against a bare lockstep loop
# (LOCKSTEP.COM) in the same settings, as a ratio.
#
# BENCH_RUNS (3): games or runs per figure.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${TARVE_BUILD_DIR:-build}
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
runs=${BENCH_RUNS:-3}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" -j"$jobs" tarve velt tarve-tap uart_bench link_bench >/dev/null || exit 1
status=0
# The emulated PCs of the in-process benches say what their lines do on
# standard error ("tarve: line: connected ..."); that is not a figure.
quiet_lines() { grep -v '^tarve: line: ' >&2; }
echo "== End to end: two tarves and two games, what a player gets"
TARVE_BUILD="$(cd "$build" && pwd)" python3 tests/bench/e2e_bench.py --runs "$runs" || status=1
echo "== UART: two emulated PCs in one program moving a stream, each model and speed"
"$build/uart_bench" 1 "$runs" 2> >(quiet_lines) || status=1
echo "== Game link: packets through NetISR between two emulated PCs in one program"
"$build/link_bench" "$runs" 2> >(quiet_lines) || status=1
echo "== Line monitor: what recording costs, what the tap adds"
TARVE_BUILD="$(cd "$build" && pwd)" python3 tests/bench/trace_bench.py || status=1
echo "== DOS: TARVE.EXE and the stand-in game against a bare lockstep loop, in DOSBox"
# The DOS targets exist when the build has g++ for them and nasm.
if ninja -C "$build" -t query lockstep_com >/dev/null 2>&1; then
  ninja -C "$build" -j"$jobs" tarve_exe velt_exe lockstep_com >/dev/null || exit 1
  # Its pairs run side by side, one per two processors: the whole matrix
  # takes about 3 minutes on 15, one setting alone 1.5 minutes on 2. Below 8
  # it plays only the slow PC at 115200 bit/s with 512-byte packets, the
  # setting furthest from the line.
  only=""
  [ "$(nproc)" -ge 8 ] || only="cycles=3000, 115200 bit/s, 512-byte"
  TARVE_DOS_BUILD="$(cd "$build" && pwd)/dos" python3 tests/dos/bench_turnaround.py --runs "$runs" "$only" \
    || status=1
else
  echo "DOS turnaround benchmark skipped: this build has no LOCKSTEP.COM (nasm missing?)"
fi
exit $status
