# Sourced by the build scripts: runs a build command with its whole output
# kept in a log file, and shows only the build system's phase lines and its
# compile steps in tenths, with the seconds since `start` (the caller's).
#
#   start=$SECONDS
#   build_with_progress build/x.log ninja -C build/x || status=$?

_progress_lines() {
  local line shown=0 tenth
  while IFS= read -r line; do
    # pip indents what the build prints
    if [[ $line =~ ^[[:space:]]*\*\*\*\ (.*) ]]; then
      echo "   ${BASH_REMATCH[1]}"
    elif [[ $line =~ ^[[:space:]]*\[([0-9]+)/([0-9]+)\] ]]; then
      tenth=$(( BASH_REMATCH[1] * 10 / BASH_REMATCH[2] ))
      if [ "$tenth" -gt "$shown" ]; then
        shown=$tenth
        echo "   $(( tenth * 10 ))% of ${BASH_REMATCH[2]} steps after $((SECONDS - start)) s"
      fi
    fi
  done
}

# build_with_progress LOG COMMAND...: the command's status; on failure the
# log's end goes to stderr.
build_with_progress() {
  local log=$1 status
  shift
  "$@" 2>&1 | tee "$log" | _progress_lines
  status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
  fi
  return "$status"
}
