# What the tests/check_*.sh scripts share, sourced by each: a scratch directory that is removed on
# exit, failures counted by fail and not fatal, so that one run reports them all, and finish, which
# exits 1 if any failed and otherwise prints its message.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  if ((failures > 0)); then
    exit 1
  fi
  echo "$1"
}
