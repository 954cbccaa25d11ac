#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end);
# then the same tests against a sanitized build (scripts/test_sanitized.sh)
# and the fuzz targets, bounded (scripts/test_fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check_sources.sh
/usr/bin/python3 scripts/check_includes.py .
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
cd ..
bash scripts/test_sanitized.sh
bash scripts/test_fuzz.sh
