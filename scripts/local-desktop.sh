#!/usr/bin/env bash
# run:   build the local test build and start it in its own sandbox, away from an installed app.
# test:  build and run the whole test suite, window tests under Xvfb with a private session bus.
# bench: build and run the benchmarks.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

usage() { echo "usage: scripts/local-desktop.sh run|test|bench" >&2; exit 2; }
[[ $# -ge 1 ]] || usage

if [[ "$1" == "bench" ]]; then "$top/scripts/install-deps" --bench; else "$top/scripts/install-deps"; fi

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "$1" in
  run)
    build "$top/build-local" -DVELTRIN_LOCAL_BUILD=ON -DVELTRIN_BUILD_TESTS=OFF
    sandbox="$top/sandbox"
    mkdir -p "$sandbox/data" "$sandbox/config"
    export VELTRIN_LOCAL_SANDBOX="$sandbox"
    # The desktop entry and the scheme's default handler go into the sandbox, not the user's own.
    export XDG_DATA_HOME="$sandbox/data"
    export XDG_CONFIG_HOME="$sandbox/config"
    exec "$top/build-local/desktop/veltrin-desktop" "${@:2}"
    ;;
  test)
    build "$top/build"
    cd "$top/build"
    # The window tests need a display and a session bus of their own; both end with the run.
    exec xvfb-run -a -s "-screen 0 1280x1024x24" \
      dbus-run-session -- ctest --output-on-failure --timeout 300 -j "$jobs"
    ;;
  bench)
    build "$top/build"
    for program in "$top"/build/bench/bench_*; do
      [[ -x "$program" ]] || continue
      echo "== ${program##*/}"
      xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$program"
    done
    ;;
  *) usage ;;
esac
