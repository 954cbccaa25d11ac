#!/usr/bin/env bash
# Builds every fuzz target (*_fuzz.cpp beside its parser) with clang and
# libFuzzer in build-fuzz/ and runs each for a bounded time, all at once; a
# crash, a sanitizer report or a failed check fails the run and shows the
# target's log. CORVANE_FUZZ_SECONDS sets the time per target (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF >/dev/null
mapfile -t targets < <(find foundation core transport access filtering xmpp admin \
  -name '*_fuzz.cpp' -printf '%f\n' 2>/dev/null | sed 's/\.cpp$//' | sort)
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"
seconds=${CORVANE_FUZZ_SECONDS:-15}
export ASAN_OPTIONS="detect_leaks=1"
failed=0
pids=()
for t in "${targets[@]}"; do
  build-fuzz/bin/"$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 \
    >"build-fuzz/$t.log" 2>&1 &
  pids+=("$!")
done
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz target ${targets[$i]} failed:"
    tail -80 "build-fuzz/${targets[$i]}.log"
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "fuzz targets pass (${#targets[@]}, ${seconds} s each)"
exit $failed
