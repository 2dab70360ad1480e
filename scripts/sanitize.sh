#!/usr/bin/env bash
# Builds TARVE with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan and runs the whole suite there, unit and scenario tests (the
# scenario tests run the sanitized tarve and VELT.EXE); any report fails the
# run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh tests

jobs=$(( $(nproc) > 6 ? 6 : $(nproc) ))
cmake -S . -B build-asan -G Ninja -DTARVE_SANITIZE=ON -DTARVE_DOS=OFF -DTARVE_WERROR=ON >/dev/null
ninja -C build-asan -j"$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build-asan --output-on-failure -j"$jobs"
