# Sourced by the start scripts: runs the steps of setting up one at a time,
# each announced on a line of its own as it starts, its output kept in a log
# that is shown only when it fails. A step that takes longer than 2 s shows
# that it is alive: on a terminal its line is redrawn in place with the
# seconds so far; through a pipe a line follows at least every 10 s.
# Everything goes to standard error, which leaves standard output to the
# command the script runs in the end.

# Whether to redraw in place: standard error is a terminal and this script
# runs in the foreground there. One started with & shares the terminal with
# whatever runs in front, whose lines a redrawn one would garble, so it
# writes whole lines, as through a pipe.
steps_redraw() {
  [ -t 2 ] || return 1
  local stat fields
  read -r stat </proc/$$/stat || return 1
  read -ra fields <<<"${stat##*) }"
  # After the name: state, parent, process group, session, terminal, the terminal's foreground group.
  [ "${fields[2]}" = "${fields[5]}" ]
}

# step <what> <command...>: runs the command as the step <what>. On failure
# shows the last lines of its output and exits with its status.
step() {
  local what=$1 log pid started now elapsed shown=0 status
  shift
  log=$(mktemp)
  started=$(date +%s)
  local redraw=0
  steps_redraw && redraw=1
  if ((redraw)); then printf '%s' "$what" >&2; else printf '%s\n' "$what" >&2; fi
  "$@" </dev/null >"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.2
    now=$(date +%s)
    elapsed=$((now - started))
    ((elapsed > 2)) || continue
    if ((redraw)); then
      ((elapsed != shown)) && printf '\r%s … %d s\033[K' "$what" "$elapsed" >&2
      shown=$elapsed
    elif ((elapsed - shown >= 10)); then
      printf '%s … %d s\n' "$what" "$elapsed" >&2
      shown=$elapsed
    fi
  done
  wait "$pid" && status=0 || status=$?
  if ((redraw)); then
    if ((shown > 0)); then printf '\r%s: %d s\033[K\n' "$what" "$(($(date +%s) - started))" >&2; else printf '\n' >&2; fi
  fi
  if ((status != 0)); then
    tail -n 40 "$log" >&2
    rm -f "$log"
    printf '%s failed (status %d); its last lines are above\n' "$what" "$status" >&2
    exit "$status"
  fi
  rm -f "$log"
}

# fit <text>: the text cut to 80 columns, ending in "…" when cut.
fit() {
  if ((${#1} <= 80)); then printf '%s' "$1"; else printf '%s…' "${1:0:79}"; fi
}
