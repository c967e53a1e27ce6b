# Shared by the scripts: paths, the build and the loopback-only namespace.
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
  cmake --build "$root/$dir" -j "$jobs"
}

# in_netns CMD...: runs CMD in a network namespace of its own with only
# loopback up, so nothing it starts can reach or probe a real network.
in_netns() {
  unshare -n bash -c 'ip link set lo up && exec "$@"' in_netns "$@"
}
