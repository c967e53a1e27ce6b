# Shared by the scripts: paths, the build, the loopback-only namespace, and
# the way into a running `bash scripts/run` for its control commands.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
# Debug information of the build trees: line tables only (-g1). Backtraces,
# the sanitizers' reports and a debugger's stepping keep their files and
# lines; full variable information cost up to a sixth of the compile time.
debug_info=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1")
# The sanitized tree (ASan + UBSan, clang 16; its fuzz targets beside the
# tests) and the settings its programs run with: a report names the
# functions of its stack, through clang 16's symbolizer (scripts/install-deps
# installs it).
sanitized_tree=(-DCMAKE_BUILD_TYPE=Debug -DQUILLOR_SANITIZE=ON -DQUILLOR_FUZZ=ON -DQUILLOR_BUILD_BENCH=OFF)
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
sanitizer_env=(
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:external_symbolizer_path=$symbolizer
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:external_symbolizer_path=$symbolizer
  LSAN_OPTIONS=external_symbolizer_path=$symbolizer
)

# build DIR [cmake options...]: configures and builds the tree into DIR.
# With build_log set to a file, everything CMake and the compilers say is
# appended there, and the terminal gets only a progress line (see
# build_progress); a failure shows the end of the file.
build() {
  local dir=$1 rc=0
  shift
  local configure=(cmake -S "$root" -B "$root/$dir" -G Ninja -DQUILLOR_WERROR=ON "${debug_info[@]}" "$@")
  # The build runs each test program once to list its tests; those with a Qt
  # application ask for a runtime folder, and warn without one.
  mkdir -p -m 0700 "$root/$dir/.runtime"
  local make=(env XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$root/$dir/.runtime}" cmake --build "$root/$dir" -j "$jobs")
  if [ -z "${build_log:-}" ]; then
    "${configure[@]}" >/dev/null
    "${make[@]}"
    return
  fi
  "${configure[@]}" >>"$build_log" 2>&1 || rc=$?
  if [ $rc -eq 0 ]; then
    "${make[@]}" 2>&1 | build_progress "$build_log" || rc=$?
  fi
  if [ $rc -ne 0 ]; then
    echo "== build FAILED (exit $rc); the end of $build_log:" >&2
    tail -n 40 "$build_log" | sed 's/^/   | /' >&2
    return $rc
  fi
}

# build_progress LOG: appends Ninja's output (on stdin) to LOG and shows its
# progress: on a terminal one line updated in place; elsewhere (a file, a
# pipe) a line at the first step, then at each tenth of the steps or 30 s
# after the last line, whichever comes first. In the end one line says what
# the build did, once it has done all of it (on a terminal in place of the
# progress line). The time comes from progress_clock, which sets `now` in
# seconds.
progress_clock() { now=$SECONDS; }
build_progress() {
  local log=$1 line done=0 total=0 shown=0 now start last next=1 tenth
  progress_clock
  start=$now last=$now
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [ "$line" = "ninja: no work to do." ]; then
      done=0 total=0
    elif [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      [ "$done" -gt 0 ] || continue
      if [ -t 1 ]; then
        printf '\r   building: %d of %d steps' "$done" "$total"
        shown=1
        continue
      fi
      progress_clock
      if [ "$done" -lt "$total" ] && { [ "$done" -ge "$next" ] || [ $((now - last)) -ge 30 ]; }; then
        echo "   building: $done of $total steps, $((now - start)) s"
        last=$now
        tenth=$(((total + 9) / 10))
        next=$(((done / tenth + 1) * tenth))
      fi
    fi
  done
  progress_clock
  if [ "$total" = 0 ] || [ "$done" = "$total" ]; then
    [ "$shown" = 0 ] || printf '\r\033[K'
  else
    [ "$shown" = 0 ] || printf '\n'
    return 0
  fi
  if [ "$total" = 0 ]; then
    echo "== build: up to date (full log: $log)"
  else
    echo "== build: $total steps in $((now - start)) s (full log: $log)"
  fi
}

# in_netns CMD...: runs CMD in a network namespace of its own with only
# loopback up, so nothing it starts can reach or probe a real network.
in_netns() {
  unshare -n bash -c 'ip link set lo up && exec "$@"' in_netns "$@"
}

# find_run: finds the running `bash scripts/run` (the one in QUILLOR_RUN_HOME,
# else the last one started from this tree, whose home build/run-home names
# while it runs): run_home, and what the run recorded: run_pid (a process in
# its network namespace), run_display and phone_url.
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
