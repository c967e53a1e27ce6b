# Shared by the scripts: paths, the build, the loopback-only namespace, and
# the way into a running `bash scripts/run` for its control commands.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
# Debug information of the build trees: line tables only (-g1). Backtraces,
# the sanitizers' reports and a debugger's stepping keep their files and
# lines; full variable information cost up to a sixth of the compile time.
debug_info=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1")

# build DIR [cmake options...]: configures and builds the tree into DIR.
build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$root/$dir" -G Ninja -DQUILLOR_WERROR=ON "${debug_info[@]}" "$@" >/dev/null
  # The build runs each test program once to list its tests; those with a Qt
  # application ask for a runtime folder, and warn without one.
  mkdir -p -m 0700 "$root/$dir/.runtime"
  XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$root/$dir/.runtime} cmake --build "$root/$dir" -j "$jobs"
}

# in_netns CMD...: runs CMD in a network namespace of its own with only
# loopback up, so nothing it starts can reach or probe a real network.
in_netns() {
  unshare -n bash -c 'ip link set lo up && exec "$@"' in_netns "$@"
}

# find_run: finds the running `bash scripts/run` (QUILLOR_RUN_HOME, else the
# last one started from this tree): run_home, and what the run recorded:
# run_pid (a process in its network namespace), run_display and phone_url.
find_run() {
  run_home=${QUILLOR_RUN_HOME:-$(cat "$root/build/run-home" 2>/dev/null || true)}
  if [ -z "$run_home" ] || [ ! -f "$run_home/.run/run.env" ]; then
    echo "No run found: start one with 'bash scripts/run' and wait for its next steps." >&2
    exit 1
  fi
  source "$run_home/.run/run.env"
  if ! kill -0 "$run_pid" 2>/dev/null; then
    echo "The run in $run_home has ended: start one with 'bash scripts/run'." >&2
    exit 1
  fi
}

# in_run CMD...: runs CMD in the network namespace of the run found by
# find_run. X clients go there too: the run's display is surely its own
# there, where the display's socket is one that no other namespace shares.
in_run() {
  nsenter --net="/proc/$run_pid/ns/net" "$@"
}
