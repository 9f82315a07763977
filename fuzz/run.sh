#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*_fuzz.cpp) with clang and libFuzzer, with
# AddressSanitizer and UndefinedBehaviorSanitizer, in their own build dir, and
# runs each for FUZZ_SECONDS seconds starting from its stored corpus.
#
#   fuzz/run.sh                 every target
#   fuzz/run.sh chink_fuzz ...  only the named ones
#
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_BUILD    build dir (default build-fuzz)
#
# Inputs that reach new code are written to $FUZZ_BUILD/corpus/<target>/, not
# to the stored seeds. A crash leaves its input in $FUZZ_BUILD/artifacts/<target>/
# and makes the script fail; once it is fixed, copy the input into
# fuzz/corpus/<target>/ so the CTest replay keeps it fixed.
set -euo pipefail

cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)

scripts/setup.sh clang libclang-rt-14-dev

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do
    [ -e "$src" ] || continue
    targets+=("$(basename "$src" .cpp)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in fuzz/" >&2
  exit 1
fi
for t in "${targets[@]}"; do
  if [ ! -f "fuzz/$t.cpp" ]; then
    echo "fuzz: no such target: $t (expected fuzz/$t.cpp)" >&2
    exit 1
  fi
done

echo "fuzz: building ${targets[*]} in $build"
# Without NDEBUG: the records' invariant checks (the *Check functions and
# every assert) run under fuzzing.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVORN_SANITIZE=ON -DVORN_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

failed=()
for t in "${targets[@]}"; do
  # Absolute: a target may change its working directory (server_fuzz does).
  work="$PWD/$build/corpus/$t"
  artifacts="$PWD/$build/artifacts/$t"
  seeds="$PWD/fuzz/corpus/$t"
  log="$build/$t.log"
  mkdir -p "$work" "$artifacts" "$seeds"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="$PWD/fuzz/$t.dict")
  echo "fuzz: running $t for ${seconds}s (log: $log)"
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "${dict[@]}" "$work" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "fuzz: $t ok (${runs:-?} runs)"
  else
    echo "fuzz: $t FAILED; last lines of $log:" >&2
    tail -n 30 "$log" >&2
    ls -1 "$artifacts" >&2 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets ok"
