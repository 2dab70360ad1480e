#!/usr/bin/env bash
# Builds and runs the benchmarks. Each prints what it measured as a ratio of
# the physical limit: goodput against the line's byte rate (speed / 10), bytes
# per interrupt against the 16-byte FIFO, delivery time against frame time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVE_BUILD_DIR:-build}
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" -j"$jobs" uart_bench link_bench tarve velt tarve-tap >/dev/null
echo "== UART: two emulated PCs moving a stream, each model and speed"
"$build/uart_bench"
echo "== Game link: packets through NetISR between two emulated PCs"
"$build/link_bench"
echo "== Line monitor: what recording costs, what the tap adds"
TARVE_BUILD="$(cd "$build" && pwd)" python3 tests/bench/trace_bench.py || echo "trace_bench: a target was missed"
