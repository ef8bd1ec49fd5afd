# Sourced by the scripts that run work in the background (CI's lanes, the
# install checks' debootstraps).

# Stops a process and everything it started, children first: killing only
# a subshell leaves the commands it started running, and a debootstrap left
# running keeps its tree's mounts.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
