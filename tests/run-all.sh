#!/usr/bin/env bash
# Runs the test suites (all, or those named: format layers native page devserver e2e calls;
# `references` refreshes the reference pictures instead)
# and fails when any of them fails. Suites that need a display run under Xvfb
# with a private session bus; the calls suite runs in a network namespace of
# its own (loopback only), so media and ICE never leave the machine, under
# Xvfb too, since the program calls Chromium pages there.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
suites=("$@")
[ ${#suites[@]} -eq 0 ] && suites=(format layers native page devserver e2e calls)

# The programs under test must never use a proxy.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY

# KAVRI_TEST_CLOCK="YYYY-MM-DD HH:MM:SS" runs the suites with the wall clock
# starting there, in UTC (libfaketime; timers keep the real clock), to check
# that no test depends on the hour: `KAVRI_TEST_CLOCK="2026-12-18 00:10:00" make test`.
clock=()
if [ -n "${KAVRI_TEST_CLOCK:-}" ]; then
  # Without FAKETIME_FORCE_MONOTONIC_FIX=0, libfaketime's handling of timed
  # waits made Chromium and WebKit 20 to 40 times slower: a page took 25 s
  # to open and every test timed out.
  clock=(env TZ=UTC FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_FORCE_MONOTONIC_FIX=0 faketime -f "@$KAVRI_TEST_CLOCK")
fi

failed=()
# Every suite's output is kept, so that the failures can be printed again at
# the end, where a reader of a long run's last lines finds them.
logs=$(mktemp -d "${TMPDIR:-/tmp}/kavri-tests.XXXXXX")
trap 'rm -rf "$logs"' EXIT
run_suite() {
  local name=$1; shift
  echo "==== $name"
  # A function of this script (node_tests) runs in a shell of its own, so
  # that the faked clock, which can only start a program, reaches it too.
  if declare -F "$1" >/dev/null; then set -- bash -c '"$@"' "$1" "$@"; fi
  "${clock[@]}" "$@" 2>&1 | tee "$logs/$name.log"
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then failed+=("$name"); fi
}

# What failed in a suite: node's list of failing tests, ctest's list of
# failed tests, or else the suite's last lines.
print_failures() {
  local name=$1 log="$logs/$1.log"
  echo "==== what failed in $name"
  if grep -q '^✖ failing tests:' "$log"; then
    sed -n '/^✖ failing tests:/,$p' "$log" | head -n 300
  elif grep -q 'tests FAILED:' "$log"; then
    sed -n '/tests FAILED:/,$p' "$log" | head -n 100
  else
    tail -n 40 "$log"
  fi
}

# Limits that only end a hung run: on two busy cores a file may take ten
# minutes (the calls between the program and Chromium), a suite most of an
# hour (the browser suite took over 25 minutes there).
export FILE_TIMEOUT_MS=1200000
export SUITE_TIMEOUT_S=3600

node_tests() {
  # node --test over the files that exist, if any.
  local files=()
  for pattern in "$@"; do
    for f in $pattern; do [ -f "$f" ] && files+=("$f"); done
  done
  [ ${#files[@]} -eq 0 ] && { echo "(no tests)"; return 0; }
  timeout --kill-after=10 "$SUITE_TIMEOUT_S" node --test --test-timeout="$FILE_TIMEOUT_MS" --test-force-exit --test-reporter=spec "${files[@]}"
}
export -f node_tests

for suite in "${suites[@]}"; do
  case $suite in
    format)
      run_suite format tools/check-format.sh
      ;;
    layers)
      run_suite layers tools/check-layers.sh
      run_suite layers-self-test tools/check-layers.sh --self-test
      run_suite imports node tools/check-imports.mjs
      run_suite imports-self-test node tools/check-imports.mjs --self-test
      ;;
    native)
      run_suite native ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 300
      ;;
    page)
      run_suite page-unit node_tests 'tests/page/unit/*.test.mjs'
      run_suite page-browser node_tests 'tests/page/browser/*.test.mjs'
      ;;
    devserver)
      run_suite devserver node_tests 'devserver/test/*.test.mjs'
      ;;
    e2e)
      run_suite e2e timeout --kill-after=10 "$SUITE_TIMEOUT_S" dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' \
        node --test --test-timeout="$FILE_TIMEOUT_MS" --test-force-exit --test-reporter=spec --test-concurrency=1 tests/e2e/*.test.mjs
      ;;
    calls)
      # Calls draw no dates, and WebRTC's timers do not hold under a faked
      # wall clock: the calls suite keeps the real one.
      clock_kept=("${clock[@]}"); clock=()
      run_suite calls unshare --net -- bash -c "ip link set lo up && exec timeout --kill-after=10 $SUITE_TIMEOUT_S dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' node --test --test-timeout=$FILE_TIMEOUT_MS --test-force-exit --test-reporter=spec --test-concurrency=1 tests/page/calls/*.test.mjs"
      clock=("${clock_kept[@]}")
      ;;
    references)
      export KAVRI_REFRESH_REFERENCES=1
      run_suite references-page node_tests tests/page/browser/call-look.test.mjs
      run_suite references-e2e timeout --kill-after=10 "$SUITE_TIMEOUT_S" dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' \
        node --test --test-timeout="$FILE_TIMEOUT_MS" --test-force-exit --test-reporter=spec tests/e2e/look.test.mjs
      unset KAVRI_REFRESH_REFERENCES
      ;;
    *) echo "unknown suite: $suite"; failed+=("$suite") ;;
  esac
done

if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do [ -f "$logs/$name.log" ] && print_failures "$name"; done
  echo "FAILED suites: ${failed[*]}"
  exit 1
fi
echo "All suites passed."
