#!/bin/bash
# Builds every preset with warnings as errors and runs every test suite:
#   bash tools/test-all.sh [--only a,b,...] [--no-install] [-j N]
#
# Stages, in order (names for --only):
#   linux, linux-asan, linux-tsan   build, then ctest (natively, ASan+UBSan, TSan)
#   mingw64, mingw32                cross-build (x64, x86), then ctest under Wine
#                                   (tools/wine-ctest.sh)
#   linux-fuzz                      clang build, then every fuzz target, deterministically:
#                                   its seeds and regression inputs, then a bounded run
#                                   from a fixed seed (long random runs:
#                                   tools/fuzz-explore.sh, not part of this command)
#   bench                           Release build of the benchmarks only (running them:
#                                   cmake --build build/bench --target bench)
#   exports                         tools/check-exports.sh on the product libraries built
#   package                         the Debian package (contents, lintian, installed with
#                                   dpkg: probe, xfreerdp and xfreerdp3 sessions, then
#                                   purged) and the MSI installers (tables, installed,
#                                   upgraded and uninstalled under Wine), made from the
#                                   optimised builds it makes first: linux-release,
#                                   mingw64-release, mingw32-release (and the FreeRDP test
#                                   server and virtual card of the linux preset)
# Packages: installed first when some are missing, and always when CI=true.
# The last line sums the suites (a preset's tests, a build-only preset, one fuzz target,
# the export check, the Debian package, the MSIs) as "N passed, M failed"; the exit status is non-zero when any failed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all_stages=(linux linux-asan linux-tsan mingw64 mingw32 linux-fuzz bench exports package)
stages=("${all_stages[@]}")
install=auto
jobs=$(nproc)

usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }

while [[ $# -gt 0 ]]; do
  case $1 in
    --only) IFS=, read -r -a stages <<<"${2:?--only needs a list}"; shift 2 ;;
    --only=*) IFS=, read -r -a stages <<<"${1#--only=}"; shift ;;
    --no-install) install=no; shift ;;
    -j) jobs=${2:?}; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "test-all: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
for stage in "${stages[@]}"; do
  [[ " ${all_stages[*]} " == *" $stage "* ]] || { echo "test-all: unknown stage '$stage' (stages: ${all_stages[*]})" >&2; exit 2; }
done
selected() { [[ " ${stages[*]} " == *" $1 "* ]]; }

passed=0
failed=0
summary=()
record() {  # record <pass|fail> <suite> <seconds>
  if [[ $1 == pass ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  summary+=("$(printf '%-4s %-34s %5ss' "${1^^}" "$2" "$3")")
}
banner() { printf '\n===== %s =====\n' "$*"; }

started=$SECONDS

# ---- packages
if [[ $install != no ]]; then
  if [[ ${CI:-} == true ]] || ! tools/install-deps.sh --check; then
    banner "installing packages"
    tools/install-deps.sh || { echo "test-all: package installation failed" >&2; exit 1; }
  fi
fi

# Sanitizers stop at the first report, with a stack.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Races inside pcsc-lite's own reader-state table are pcsc-lite's (the file says why).
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/support/pcsclite-tsan.supp"

# TSan's shadow memory layout does not fit a kernel that randomises mmap with more than
# 28 bits; without address randomisation it always fits.
tsan_prefix=()
if [[ $(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28) -gt 28 ]]; then
  tsan_prefix=(setarch "$(uname -m)" -R)
fi

ctest_args=(--output-on-failure --no-tests=error --timeout 300 -j "$jobs")

# Configures and builds one preset; prints the log only on failure.
build_preset() {
  local preset=$1 log="build/$1.log"
  mkdir -p build
  echo "building $preset (log: $log)"
  if cmake --preset "$preset" -DVEX_WERROR=ON >"$log" 2>&1 &&
     cmake --build --preset "$preset" -j "$jobs" >>"$log" 2>&1; then
    return 0
  fi
  tail -n 100 "$log"
  return 1
}

# Every fuzz target replays its seeds and regression inputs, then explores for a bounded
# number of runs from a fixed seed (fuzz/run-fuzzer.sh): the same tree, the same verdict.
run_fuzz_targets() {
  local tests test target_start
  mapfile -t tests < <(ctest --test-dir build/linux-fuzz -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p')
  if [[ ${#tests[@]} -eq 0 ]]; then
    record fail "linux-fuzz (no fuzz target)" 0
    return
  fi
  for test in "${tests[@]}"; do
    target_start=$SECONDS
    if env -u VEX_FUZZ_EXPLORE_SECONDS ctest --test-dir build/linux-fuzz -R "^${test//./\\.}\$" \
         --output-on-failure --no-tests=error; then
      record pass "$test" $((SECONDS - target_start))
    else
      record fail "$test" $((SECONDS - target_start))
    fi
  done
}

built=()
for preset in linux linux-asan linux-tsan mingw64 mingw32 linux-fuzz bench; do
  selected "$preset" || continue
  banner "$preset"
  stage_start=$SECONDS
  if ! build_preset "$preset"; then
    record fail "$preset (build)" $((SECONDS - stage_start))
    continue
  fi
  built+=("$preset")
  case $preset in
    linux|linux-asan)
      ctest --test-dir "build/$preset" "${ctest_args[@]}"
      ;;
    linux-tsan)
      "${tsan_prefix[@]}" ctest --test-dir "build/$preset" "${ctest_args[@]}"
      ;;
    mingw64|mingw32)
      # A test program under Wine now and then dies at start-up before running any code
      # (no output, about 10 ms); a second try tells that apart from a real failure,
      # which fails both times.
      tools/wine-ctest.sh "build/$preset" "${ctest_args[@]}" --repeat until-pass:2
      ;;
    bench)
      true  # build only: timings belong on a quiet machine, not in the test run
      ;;
    linux-fuzz)
      run_fuzz_targets
      continue  # one suite per target, recorded there
      ;;
  esac
  status=$?
  record "$([[ $status -eq 0 ]] && echo pass || echo fail)" "$preset" $((SECONDS - stage_start))
done

if selected exports; then
  banner "exports"
  export_dirs=()
  for preset in linux mingw64 mingw32; do
    if [[ " ${built[*]} " == *" $preset "* ]] || { ! selected "$preset" && [[ -d build/$preset ]]; }; then
      export_dirs+=("build/$preset")
    fi
  done
  if [[ ${#export_dirs[@]} -eq 0 ]]; then
    echo "no product build to check (build linux, mingw64 or mingw32 first)"
    record fail "exports (nothing built)" 0
  elif tools/check-exports.sh "${export_dirs[@]}"; then
    record pass "exports" 0
  else
    record fail "exports" 0
  fi
fi

# ---- package: the installers, built from the optimised trees (linux-release,
# mingw64-release, mingw32-release: what users get) and tried on this machine (as root:
# dpkg) and under Wine. The FreeRDP session's test server is test equipment, not shipped:
# it comes from the linux tree. The machine is left as it was: the Debian package is
# purged on every way out.
if selected package; then
  banner "package"
  package_ready=1
  stage_start=$SECONDS
  for preset in linux-release mingw64-release mingw32-release; do
    if ! build_preset "$preset"; then
      record fail "package (build $preset)" $((SECONDS - stage_start))
      package_ready=0
    fi
  done
  # With the library, so that the exports stage finds a whole product in that tree; and
  # the virtual card, for the installed probe's session.
  log=build/linux-e2e-server.log
  echo "building the FreeRDP test server and the virtual card of linux (log: $log)"
  if ! { cmake --preset linux -DVEX_WERROR=ON >"$log" 2>&1 &&
         cmake --build --preset linux -j "$jobs" --target vexcard-e2e-server vexcard-vcard vexVCClientSC >>"$log" 2>&1; }; then
    tail -n 100 "$log"
    record fail "package (build the test server)" $((SECONDS - stage_start))
    package_ready=0
  fi
  if [[ $package_ready -eq 1 ]]; then
    echo "built the optimised trees and the test server in $((SECONDS - stage_start))s"
    # What the installers ship exports what the hosts look for, as the trees the tests use.
    tools/check-exports.sh build/linux-release build/mingw64-release build/mingw32-release
    record "$([[ $? -eq 0 ]] && echo pass || echo fail)" "package (exports)" 0
    stage_start=$SECONDS
    packaging/tests/check-deb.sh build/linux-release build/linux build/package/deb
    record "$([[ $? -eq 0 ]] && echo pass || echo fail)" "package (deb)" $((SECONDS - stage_start))
    stage_start=$SECONDS
    packaging/tests/check-msi.sh build/mingw64-release build/mingw32-release build/package/msi
    record "$([[ $? -eq 0 ]] && echo pass || echo fail)" "package (msi)" $((SECONDS - stage_start))
  fi
fi

banner "summary ($(( (SECONDS - started) / 60 ))m $(( (SECONDS - started) % 60 ))s)"
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
[[ $failed -eq 0 && $passed -gt 0 ]]
