#!/usr/bin/env bash
# Runs every benchmark in bench/ one after the other.
#   BUCKETDESK_BUILD=build/release bench/run.sh
set -uo pipefail
cd "$(dirname "$0")"
status=0
for b in *.sh; do
  [ "$b" = run.sh ] && continue
  echo "== $b"
  bash "$b" || status=1
done
exit $status
