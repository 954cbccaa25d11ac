#!/usr/bin/env bash
# Installs what is missing, builds, lays a demo root under demo/ on first run
# and runs the server in the foreground on loopback ports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
root="$PWD/demo"
# The first run lays the root, with a self-signed certificate made by openssl;
# later runs keep what is there, changes included.
[ -d "$root" ] || /usr/bin/python3 tests/corvane_root.py "$root"
echo "Corvane demo root: $root"
echo "  SMTP 127.0.0.1:2525, SMTP with TLS on connect 127.0.0.1:4465"
echo "  POP3 127.0.0.1:1110 (STLS)"
echo "  account demo@demo.test, password demo; certificate demo/conf/cert/demo.crt"
[ -f "$root/conf/cert/demo.pem" ] ||
  echo "  (this demo root was laid before it had a certificate: remove demo/ to lay it afresh)"
echo "Stop with Ctrl-C."
# The demo reads no system settings file and keeps its service record in build/.
mkdir -p build/demo-services
CORVANE_SETTINGS=/dev/null CORVANE_SERVICE_DIR="$PWD/build/demo-services" \
  CORVANE_ROOT="$root" exec build/bin/corvane
