#!/usr/bin/env bash
# The unit and end-to-end tests once more, against a build with
# AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer in
# build-san/. Every process writes its reports into one directory; the run
# fails when a test fails or when any report was written, and prints them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON >/dev/null
reports="$root/build-san/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
# The test lists are read from the binaries at build time, under the same
# options.
cmake --build build-san -j"$(nproc)"
status=0
(cd build-san && ctest --output-on-failure -j"$(nproc)" --timeout 900) || status=1
shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  echo "sanitizer reports (${#found[@]}):"
  for f in "${found[@]}"; do
    echo "==== $f"
    cat "$f"
  done
  status=1
fi
[ $status -eq 0 ] && echo "sanitized unit and end-to-end tests pass with no reports"
exit $status
