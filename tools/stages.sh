# Sourced by the test command and CI: runs named stages and prints how long
# each took, so that a slow stage shows in every log.
#   tq_stages_begin TITLE      once, at the top of a script
#   tq_stage NAME command...   runs the command as stage NAME
# The outermost script's exit prints every stage's time, those of the scripts
# it ran included (they share the file named by TQ_STAGE_TIMES), and a
# failed stage with the time it ran.

tq_stages_begin() {
  tq_stage_title=$1
  tq_stage_current=""
  tq_stage_started=$SECONDS
  if [ -z "${TQ_STAGE_TIMES:-}" ]; then
    TQ_STAGE_TIMES=$(mktemp)
    export TQ_STAGE_TIMES
    tq_stage_owner=1
    tq_stage_all_started=$SECONDS
    trap tq_stage_summary EXIT
  else
    trap tq_stage_failed EXIT
  fi
}

tq_stage_line() {
  printf '%-18s %5d s  (%d:%02d)%s' "$1" "$2" $(($2 / 60)) $(($2 % 60)) "${3:-}"
}

tq_stage() {
  local name=$1
  shift
  tq_stage_current=$name
  tq_stage_started=$SECONDS
  echo "== stage $name"
  "$@"
  local took=$((SECONDS - tq_stage_started))
  tq_stage_line "$name" "$took" >> "$TQ_STAGE_TIMES"
  echo >> "$TQ_STAGE_TIMES"
  echo "== stage $name took $took s"
  tq_stage_current=""
}

# A stage that did not finish (the script stopped in it).
tq_stage_failed() {
  local status=$?
  if [ -n "$tq_stage_current" ]; then
    tq_stage_line "$tq_stage_current" $((SECONDS - tq_stage_started)) "  FAILED" \
        >> "$TQ_STAGE_TIMES"
    echo >> "$TQ_STAGE_TIMES"
    tq_stage_current=""
  fi
  return $status
}

# The exit status comes as the argument when a trap of the caller's runs it.
tq_stage_summary() {
  local status=${1:-$?}
  tq_stage_failed || true
  echo "== $tq_stage_title: time of each stage (nproc $(nproc), load average" \
       "$(cut -d' ' -f1-3 /proc/loadavg))"
  sed 's/^/   /' "$TQ_STAGE_TIMES"
  echo "   $(tq_stage_line "all" $((SECONDS - tq_stage_all_started)))"
  rm -f "$TQ_STAGE_TIMES"
  return $status
}

# Jobs beside the stages that follow (CI fills the cores that the chain tests
# leave idle with them):
#   tq_beside NAME command...  starts the command, its output kept for later
#   tq_beside_until NAME FILE  waits until the job has made the file or ended
#   tq_beside_wait NAME        waits for it, prints its output and its stage
#                              times marked "(beside)", fails when it failed
#   tq_beside_stop             ends every job still running
# Each job is a process group of its own (so that it can be ended whole) in
# this session: a new session would be a scheduling group of its own, whose
# share no nice value lowers.
declare -gA tq_beside_pid=() tq_beside_dir=()

tq_beside() {
  local name=$1
  shift
  local dir
  dir=$(mktemp -d)
  tq_beside_dir[$name]=$dir
  set -m
  (
    export TQ_STAGE_TIMES=$dir/times
    : > "$TQ_STAGE_TIMES"
    started=$SECONDS
    rc=0
    "$@" || rc=$?
    echo "$rc $((SECONDS - started))" > "$dir/status"
  ) > "$dir/log" 2>&1 &
  tq_beside_pid[$name]=$!
  set +m
  echo "== stage $name (beside the next stages; its output follows theirs)"
}

tq_beside_until() {
  local done=${tq_beside_dir[$1]}/status
  while [ ! -e "$2" ] && [ ! -e "$done" ]; do
    sleep 2
  done
}

tq_beside_wait() {
  local name=$1
  local dir=${tq_beside_dir[$name]} rc took
  wait "${tq_beside_pid[$name]}" || true
  unset "tq_beside_pid[$name]"
  cat "$dir/log"
  read -r rc took < "$dir/status" || { rc=1; took=0; }
  sed 's/$/  (beside)/; /^  (beside)$/d' "$dir/times" >> "$TQ_STAGE_TIMES"
  tq_stage_line "$name" "$took" "  (beside)$([ "$rc" -eq 0 ] || echo '  FAILED')" \
      >> "$TQ_STAGE_TIMES"
  echo >> "$TQ_STAGE_TIMES"
  rm -rf "$dir"
  echo "== stage $name took $took s (exit $rc)"
  [ "$rc" -eq 0 ]
}

tq_beside_stop() {
  local name
  for name in "${!tq_beside_pid[@]}"; do
    kill -- -"${tq_beside_pid[$name]}" 2> /dev/null || true
  done
}
