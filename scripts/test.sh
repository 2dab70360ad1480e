#!/usr/bin/env bash
# Builds TARVE and runs every test: unit, scenario and DOS tests; the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer; each
# fuzzer for a bounded time; then prints the benchmarks' ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh tests

jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
cmake -S . -B build -G Ninja -DTARVE_WERROR=ON >/dev/null
ninja -C build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
bash scripts/sanitize.sh
bash scripts/fuzz.sh
# The benchmarks print their figures; a missed target on a loaded machine is
# not a test failure.
TARVE_BUILD_DIR=build bash scripts/bench.sh || echo "bench: a target was missed or a run failed (not a test failure)"
