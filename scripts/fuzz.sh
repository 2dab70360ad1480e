#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on), replays each target's corpus in
# tests/fuzz/corpus/, then fuzzes each for FUZZ_SECONDS (default 20).
# Fails on the first crash; the input that crashed is kept as a file under
# the scratch directory (FUZZ_WORK, default a fresh one in /tmp), to be added
# to the target's corpus once the fault is fixed. New inputs found go there
# too, never into the repository, so a run does not change the next one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh tests

seconds=${FUZZ_SECONDS:-20}
jobs=$(( $(nproc) > 6 ? 6 : $(nproc) ))
work=${FUZZ_WORK:-$(mktemp -d /tmp/tarve-fuzz-run-XXXXXX)}
mkdir -p "$work"
# Absolute paths: the targets change the working directory (MODEM.CFG lives
# in a scratch drive C:), and libFuzzer reads corpus files as it goes.
work=$(cd "$work" && pwd)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARVE_FUZZ=ON -DTARVE_DOS=OFF -DTARVE_WERROR=ON >/dev/null
ninja -C build-fuzz -j"$jobs"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for corpus in "$PWD"/tests/fuzz/corpus/*_fuzz; do
  target=$(basename "$corpus")
  binary=$PWD/build-fuzz/tests/fuzz/$target
  found=$work/$target
  mkdir -p "$found"
  echo "fuzz: $target: replaying $(ls "$corpus" | wc -l) corpus inputs" >&2
  if ! "$binary" -runs=0 -artifact_prefix="$work/$target-" "$corpus" >"$work/$target.replay.log" 2>&1; then
    echo "fuzz: $target: a corpus input fails; see $work/$target.replay.log" >&2
    tail -30 "$work/$target.replay.log" >&2
    status=1
    continue
  fi
  echo "fuzz: $target: fuzzing for ${seconds}s" >&2
  # New inputs go to $found (the first directory); the corpus is only read.
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -artifact_prefix="$work/$target-" -print_final_stats=1 \
        "$found" "$corpus" >"$work/$target.fuzz.log" 2>&1; then
    echo "fuzz: $target: crash found; see $work/$target.fuzz.log and $work/$target-*" >&2
    grep -E "ERROR|runtime error|fuzz check failed|SUMMARY" "$work/$target.fuzz.log" | head -10 >&2 || true
    status=1
    continue
  fi
  grep -E "stat::number_of_executed_units" "$work/$target.fuzz.log" | sed "s/^/fuzz: $target: /" >&2 || true
done

[ "$status" -eq 0 ] && echo "fuzz: all targets clean (new inputs in $work)" >&2
exit "$status"
