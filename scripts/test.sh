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
TARVE_BUILD_DIR=build bash scripts/bench.sh
