#!/bin/bash
# Runs one libFuzzer target, as CTest's test fuzz.<target> does:
#   fuzz/run-fuzzer.sh <fuzzer> <seed corpus dir> <regression dir> <work dir> <runs>
#
# The gate (the default) is deterministic, so that the same tree always gives the same
# verdict:
#   1. every seed and every regression input (each input that ever made the target fail)
#      runs once;
#   2. a bounded exploration: <runs> inputs from a fixed seed (-seed=1), starting from the
#      seeds and regression inputs, with a corpus of its own that starts empty each time.
# With VEX_FUZZ_EXPLORE_SECONDS=N (tools/fuzz-explore.sh sets it) it explores at random
# for N seconds instead, keeping what it finds in <work dir>/corpus between runs.
# A failing input goes to <work dir>/artifacts; seeds and regression inputs are only read.
set -euo pipefail
fuzzer=$1 seeds=$2 regressions=$3 work=$4 runs=$5
mkdir -p "$work/artifacts"
limits=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/")
inputs=("$seeds")
[[ -d $regressions ]] && inputs+=("$regressions")

if [[ -n ${VEX_FUZZ_EXPLORE_SECONDS:-} ]]; then
  mkdir -p "$work/corpus"
  exec "$fuzzer" "${limits[@]}" -max_total_time="$VEX_FUZZ_EXPLORE_SECONDS" -print_final_stats=1 \
    "$work/corpus" "${inputs[@]}"
fi

mapfile -t files < <(find "${inputs[@]}" -type f | LC_ALL=C sort)
echo "replaying ${#files[@]} inputs of ${inputs[*]}"
if [[ ${#files[@]} -gt 0 ]]; then
  # Files (not folders) as arguments: libFuzzer runs each once and stops at a failure.
  "$fuzzer" "${limits[@]}" "${files[@]}"
fi

echo "exploring: $runs runs from seed 1"
rm -rf "$work/gate-corpus"
mkdir -p "$work/gate-corpus"
# Comparison tracing (-use_cmp) feeds compared values into the mutations, addresses among
# them, and those differ from one run to the next; without it the same seed gives the same
# inputs (targets that run threads still see their coverage vary a little).
exec "$fuzzer" "${limits[@]}" -seed=1 -runs="$runs" -use_cmp=0 -reload=0 -print_final_stats=1 \
  "$work/gate-corpus" "${inputs[@]}"
