#!/usr/bin/env bash
# Source checks the compiler cannot make. Prints each offending line as
# path:line and fails when there is one.
#
# err_set records an error and returns 0, never the code it recorded, so a
# function that returns its value (`return err_set(...);`) or keeps it as its
# result (`rc = err_set(...);`) reports success after a failure. Such code
# ends with err_fail(code, info), which records and returns the code.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(find foundation core transport access filtering xmpp admin tray programs \
  tests bench -type f \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)
[ ${#sources[@]} -gt 0 ] || { echo "check_sources: no sources found" >&2; exit 1; }
perl -0777 -ne '
  while (/(?:\breturn|[^=!<>]=)\s*err_set\s*(\((?:[^()]++|(?1))*\))\s*;/g) {
    my $line = 1 + (substr($_, 0, $-[0]) =~ tr/\n//);
    print "$ARGV:$line: the value of err_set (always 0) is used as a result; use err_fail\n";
    $bad = 1;
  }
  END { exit($bad ? 1 : 0) }
' "${sources[@]}"
