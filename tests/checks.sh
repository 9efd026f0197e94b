# What .ci/run and the tests/check_*.sh scripts share, sourced by each: a scratch directory that is
# removed on exit, failures counted by fail and not fatal, so that one run reports them all, finish,
# which exits 1 if any failed and otherwise prints its message, and timed stretches of a run.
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

# begin_timed MARK NAME starts a stretch of the run, printed as MARK NAME, that prints its time when
# it ends (end_timed, or the next begin_timed), so that the log shows where the time goes and no
# stretch passes minutes unmarked. timed_name and timed_start hold the one in progress.
duration() {
  if (($1 >= 60)); then echo "$(($1 / 60)) min $(($1 % 60)) s"; else echo "$1 s"; fi
}
timed_name=
timed_mark=
timed_start=$SECONDS
end_timed() {
  if [[ -n $timed_name ]]; then
    echo "${timed_mark}took $(duration $((SECONDS - timed_start))): $timed_name"
  fi
  timed_name=
}
begin_timed() {
  end_timed
  timed_mark=$1
  timed_name=$2
  timed_start=$SECONDS
  echo "$1$2"
}
