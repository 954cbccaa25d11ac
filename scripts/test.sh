#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check_sources.sh
/usr/bin/python3 scripts/check_includes.py .
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
# Every unit test binary once more, whole and in a random order: a test that
# passes only after (or before) another one is a fault too.
mapfile -t unit_binaries < <(ctest --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
print("\n".join(sorted({t["command"][0] for t in tests if "/unit/" in t["command"][0]})))')
for binary in "${unit_binaries[@]}"; do
  log=$(mktemp)
  if ! timeout 900 "$binary" --gtest_shuffle >"$log" 2>&1; then
    grep -E "FAILED|Failure|seed of" "$log" | head -40
    echo "unit tests failed in a random order: $binary (seed above)"
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
done
echo "unit tests pass in a random order (${#unit_binaries[@]} binaries)"
