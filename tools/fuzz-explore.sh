#!/bin/bash
# Long random fuzzing, outside the gate: every fuzz target whose name matches one of the
# given patterns (all without one) explores at random for the given time each.
#   bash tools/fuzz-explore.sh [--seconds N] [pattern...]     (default 600 seconds)
# Needs the linux-fuzz build (cmake --preset linux-fuzz && cmake --build --preset linux-fuzz).
# What a target finds stays in build/linux-fuzz/fuzz/<area>/<target>-run/corpus for the next
# run; an input that fails goes to .../artifacts/. Keep such an input, once the fault is
# mended, as fuzz/<area>/regressions/<target>/<what it shows>: from then on the gate replays
# it in every run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
patterns=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) seconds=${2:?}; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) patterns+=("$1"); shift ;;
  esac
done
[[ -d build/linux-fuzz ]] || { echo "fuzz-explore: build the linux-fuzz preset first" >&2; exit 2; }

regex=fuzz
[[ ${#patterns[@]} -eq 0 ]] || regex=$(IFS='|'; echo "${patterns[*]}")
VEX_FUZZ_EXPLORE_SECONDS=$seconds exec ctest --test-dir build/linux-fuzz -L fuzz -R "$regex" \
  --output-on-failure --timeout $((seconds + 300))
