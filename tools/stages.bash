# Sourced by the set-up scripts: one line per stage on standard output, and a stage's own
# output only when it fails, then in full.

# stage LABEL COMMAND...: prints "== LABEL", runs COMMAND with its output kept aside, and
# on failure prints that output and exits with COMMAND's status.
stage() {
  local label=$1 log status=0
  shift
  echo "== $label"
  log=$(mktemp)
  ("$@") >"$log" 2>&1 || status=$?
  if ((status)); then
    cat "$log" >&2
    rm -f "$log"
    echo "$label failed (exit status $status); its output is above" >&2
    exit "$status"
  fi
  rm -f "$log"
}

# stage_tests PRESET [CTEST_ARGUMENTS...]: ctest of PRESET; prints its tally, and on failure
# every failed test's output and the list of failures, without the tests that passed.
stage_tests() {
  local preset=$1 log status=0
  shift
  log=$(mktemp)
  ctest --preset "$preset" "$@" >"$log" 2>&1 || status=$?
  if ((status)); then
    grep -Ev '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' "$log" >&2
    rm -f "$log"
    echo "$preset: tests failed; each failure is above" >&2
    exit "$status"
  fi
  echo "== $preset: $(grep -E '^[0-9]+% tests passed' "$log")"
  rm -f "$log"
}
