# Sourced by scripts/example.sh and scripts/test.sh, which share build/release:
# both configure it here, alike, so that neither run undoes the other's.

# configure DIR COMPILER [-DNAME=VALUE...]: configures DIR with Ninja and
# COMPILER, then fails unless the cache holds the compiler and every setting
# given.
configure() {
  local dir=$1 compiler generator=Ninja
  compiler=$(command -v "$2")
  shift 2
  local cache=$dir/CMakeCache.txt
  # Handed another compiler than its cache holds, CMake deletes the cache
  # itself and configures again without this command line's other settings
  # (a Release build comes out with no build type). Start afresh instead.
  if [ -f "$cache" ]; then
    local had_compiler had_generator
    had_compiler=$(cache_value "$cache" CMAKE_CXX_COMPILER)
    had_generator=$(cache_value "$cache" CMAKE_GENERATOR)
    if [ "$had_compiler" != "$compiler" ] || [ "$had_generator" != "$generator" ]; then
      echo "$dir was configured with ${had_compiler:-no compiler} (${had_generator:-no generator}):" \
        "configuring it afresh with $compiler ($generator)"
      rm -rf "$cache" "$dir/CMakeFiles"
    fi
  fi
  cmake -S . -B "$dir" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" "$@" >/dev/null
  local setting name value
  for setting in -DCMAKE_CXX_COMPILER="$compiler" "$@"; do
    name=${setting#-D}
    value=${name#*=}
    name=${name%%=*}
    name=${name%%:*}
    if [ "$(cache_value "$cache" "$name")" != "$value" ]; then
      echo "$dir: the cache holds $name='$(cache_value "$cache" "$name")', not the '$value' asked for" >&2
      return 1
    fi
  done
}

# cache_value CACHE NAME: the value of NAME in a CMakeCache.txt, whatever its type.
cache_value() {
  sed -n "s/^$2:[A-Z]*=//p" "$1"
}

# The optimised build: the example's, the test suite's and the one the README
# installs from.
configure_release() {
  configure build/release g++ -DCMAKE_BUILD_TYPE=Release -DZELCORA_WARNINGS_AS_ERRORS=ON -DZELCORA_BUILD_TESTS=ON
}
