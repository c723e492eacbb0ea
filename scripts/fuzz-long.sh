#!/usr/bin/env bash
# Longer fuzzing session: every target at the same time, each for the given number of seconds
# (default 600), building on the corpus kept from earlier runs.
#   scripts/fuzz-long.sh [seconds per target]
exec "$(dirname "$0")/fuzz.sh" "${1:-600}" --parallel
