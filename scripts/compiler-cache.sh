# Sourced by scripts/build and scripts/fuzz before they configure a build
# directory. With ccache installed, a rebuild of unchanged sources costs next
# to nothing: the test command rebuilds a fresh clone twice (gcc, then clang
# with the sanitizers), and paths taken relative to the checkout let every
# clone of the repository share one cache. A launcher the caller chose stays.
CORVANE_CACHE_ARGS=()
if command -v ccache >/dev/null 2>&1 && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] &&
  [ "${CORVANE_NO_CCACHE:-0}" != "1" ]; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  CORVANE_CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
