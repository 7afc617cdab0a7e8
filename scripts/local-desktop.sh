#!/usr/bin/env bash
# run:   build the local test build and start it in its own sandbox, away from an installed app,
#        with a local release server offering it a newer signed build.
# test:  build and run the whole test suite, window tests under Xvfb with a private session bus.
# bench: build and run the benchmarks.
# fuzz [SECONDS]: build the fuzz targets with ASan and UBSan and run each for SECONDS (default 30).
# sanitize: the whole suite under ASan+UBSan, then the thread-using units under TSan.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

usage() { echo "usage: scripts/local-desktop.sh run|test|bench|fuzz [SECONDS]|sanitize" >&2; exit 2; }
[[ $# -ge 1 ]] || usage

case "$1" in
  bench) "$top/scripts/install-deps" --bench ;;
  fuzz | sanitize) "$top/scripts/install-deps" --sanitize ;;
  *) "$top/scripts/install-deps" ;;
esac

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# A CA and a certificate for 127.0.0.1 signed by it, made once: the local release server's TLS.
make_local_tls() {  # make_local_tls DIR
  local dir=$1
  [[ -f "$dir/server.pem" && -f "$dir/ca.pem" ]] && return 0
  rm -rf "$dir" && mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Veltrin local release CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 3650 \
    -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

# One clang build serves the ASan+UBSan test run and the fuzz targets: the coverage hooks the
# fuzzer needs cost the tests little, and CI builds it once. -O1 keeps it quick to build. No vptr
# check: JavaScriptCore, built without RTTI, releases shared_ptrs through our instrumented copy
# of libstdc++'s inline code, which then cannot tell its objects' types. libcurl is linked: the
# leak checker of clang 14 crashes on a TLS library opened at run time.
asan_dir="$top/build-sanitize"
asan_configure() {
  local flags="-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined"
  CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$asan_dir" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags -fsanitize=fuzzer-no-link" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DVELTRIN_BUILD_BENCHMARKS=OFF -DVELTRIN_BUILD_FUZZERS=ON -DVELTRIN_LINK_CURL=ON >/dev/null
}
# A small quarantine: the flood tests bound our resident memory, which ASan's default of 256 MiB
# of held-back freed blocks would fill on its own.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:quarantine_size_mb=16"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0"

case "$1" in
  run)
    sandbox="$top/sandbox"
    tree="$top/build-local"
    mkdir -p "$sandbox/data" "$sandbox/config" "$sandbox/cache" "$sandbox/state" "$sandbox/app"
    # A local release: a key and a TLS certificate made for the sandbox, and a release server on
    # 127.0.0.1 serving a newer signed build, so that "Check for updates" finds a real update.
    if [[ ! -f "$sandbox/release.key" ]]; then
      minisign -G -W -p "$sandbox/release.pub" -s "$sandbox/release.key" >/dev/null
    fi
    make_local_tls "$sandbox/tls"
    release="$sandbox/release/installers/latest"
    rm -rf "$sandbox/release" && mkdir -p "$release"
    rm -f "$sandbox/release-port"
    "$top/scripts/local-release-server" "$sandbox/release" "$sandbox/tls/server.pem" "$sandbox/tls/server.key" \
      "$sandbox/release-port" "$(cat "$sandbox/release-port.last" 2>/dev/null || echo 0)" &
    server=$!
    trap 'kill "$server" 2>/dev/null || true' EXIT
    for _ in $(seq 100); do [[ -s "$sandbox/release-port" ]] && break; kill -0 "$server" || exit 1; sleep 0.1; done
    port=$(cat "$sandbox/release-port")
    cp "$sandbox/release-port" "$sandbox/release-port.last"  # the same port, and no rebuild, next time

    version=$(sed -n 's/^set(VELTRIN_VERSION "\([0-9]*\.[0-9]*\.[0-9]*\)".*/\1/p' "$top/CMakeLists.txt")
    newer="${version%.*}.$(( ${version##*.} + 1 ))"
    settings=(-DVELTRIN_LOCAL_BUILD=ON -DVELTRIN_BUILD_TESTS=OFF
              "-DVELTRIN_UPDATER_ENDPOINTS=https://127.0.0.1:$port/installers/latest/latest.json"
              "-DVELTRIN_UPDATER_PUBKEY=$(base64 -w0 "$sandbox/release.pub")"
              -DVELTRIN_UPDATER_MANIFEST_SIGNED=ON)
    # The newer build first, released as a plain executable under the AppImage key; then the
    # build that runs, copied into the sandbox with the AppImage kind, so that installing the
    # update replaces that copy and nothing else.
    build "$tree" "${settings[@]}" "-DVELTRIN_VERSION=$newer"
    artifact="$release/veltrin-desktop_${newer}_x86_64.AppImage"
    cp "$tree/desktop/veltrin-desktop" "$artifact"
    "$top/scripts/set-package-kind" "$artifact" appimage
    "$top/scripts/release" --key "$sandbox/release.key" --base-url "https://127.0.0.1:$port/installers/latest/" \
      --notes "A newer local build ($newer), served from the sandbox." "$artifact" >/dev/null
    build "$tree" "${settings[@]}" "-DVELTRIN_VERSION=$version"
    cp "$tree/desktop/veltrin-desktop" "$tree/desktop/veltrin-mcp" "$sandbox/app/"
    "$top/scripts/set-package-kind" "$sandbox/app/veltrin-desktop" appimage
    # The launch's silent check gets a signed manifest of the running version (no update); the
    # newer release is signed again after it, since a manifest older than one seen is refused.
    mkdir -p "$sandbox/release/launch"
    cp "$sandbox/app/veltrin-desktop" "$sandbox/release/launch/veltrin-desktop_${version}_x86_64.AppImage"
    "$top/scripts/release" --key "$sandbox/release.key" --base-url "https://127.0.0.1:$port/launch/" \
      "$sandbox/release/launch/veltrin-desktop_${version}_x86_64.AppImage" >/dev/null
    "$top/scripts/release" --renew "$release" --key "$sandbox/release.key" >/dev/null

    export VELTRIN_LOCAL_SANDBOX="$sandbox"
    # The desktop entry and the scheme's default handler go into the sandbox, not the user's own;
    # so does the update's staging (the cache folder lies beside the copy it replaces).
    export XDG_DATA_HOME="$sandbox/data"
    export XDG_CONFIG_HOME="$sandbox/config"
    export XDG_CACHE_HOME="$sandbox/cache"
    export XDG_STATE_HOME="$sandbox/state"
    export SSL_CERT_FILE="$sandbox/tls/ca.pem"
    echo "local-desktop: version $version in $sandbox/app; release $newer on https://127.0.0.1:$port" >&2
    "$sandbox/app/veltrin-desktop" "${@:2}"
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
  fuzz)
    seconds=${2:-30}
    [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
    asan_configure
    targets=()
    for source in "$top"/fuzz/*_fuzz.cpp; do name=${source##*/}; targets+=("fuzz_${name%_fuzz.cpp}"); done
    cmake --build "$asan_dir" -j "$jobs" --target "${targets[@]}"
    findings="$top/fuzz/findings"
    mkdir -p "$findings"
    results=$(mktemp -d)
    # fuzz_one TARGET: runs it, leaving its one-line result in $results/TARGET.
    fuzz_one() {
      local target=$1 name=${1#fuzz_}
      local corpus log="$findings/$name.log"
      corpus=$(mktemp -d)  # new inputs stay out of the repository's seeds
      if "$asan_dir/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
           -artifact_prefix="$findings/$name-" -print_final_stats=1 \
           "$corpus" "$top/fuzz/corpus/$name" >"$log" 2>&1; then
        local runs
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "passed $name (${runs:-?} runs in ${seconds}s)" >"$results/$target"
        rm -f "$log"
      else
        local kept
        kept=$(ls -t "$findings/$name-"* 2>/dev/null | grep -v '\.log$' | head -n 1 || true)
        echo "FAILED $name: $(grep -m1 -E 'ERROR|runtime error|property broken' "$log" || echo "see $log")" \
          "(input: ${kept:-none}, log: $log)" >"$results/$target"
      fi
      rm -rf "$corpus"
    }
    # As many targets at a time as there are cores; each gets the whole time.
    running=0
    for target in "${targets[@]}"; do
      fuzz_one "$target" &
      running=$((running + 1))
      if [[ $running -ge $jobs ]]; then wait -n; running=$((running - 1)); fi
    done
    wait
    passed=0 failed=0
    for target in "${targets[@]}"; do
      cat "$results/$target"
      if grep -q '^passed' "$results/$target"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    done
    rm -rf "$results"
    rmdir "$findings" 2>/dev/null || true
    echo "$passed passed, $failed failed"
    [[ $failed -eq 0 ]]
    ;;
  sanitize)
    asan_configure
    cmake --build "$asan_dir" -j "$jobs"
    status=0
    cd "$asan_dir"
    xvfb_run=(xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session --)
    # The package tests build and install Release packages of their own, which no sanitizer sees.
    echo "== ASan+UBSan: the suite but the window and package tests"
    "${xvfb_run[@]}" ctest --output-on-failure --timeout 600 -j "$jobs" -LE 'window|package' || status=1
    # GTK, fontconfig and WebKit keep caches for the life of the process, which LeakSanitizer
    # reports as leaks of theirs at exit; the window tests run without the leak check.
    echo "== ASan+UBSan: the window tests (no leak check)"
    ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
      "${xvfb_run[@]}" ctest --output-on-failure --timeout 600 -j "$jobs" -L window || status=1
    # TSan: only the units that share state between threads, in a build of their own.
    tsan_dir="$top/build-tsan"
    CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$tsan_dir" -DCMAKE_BUILD_TYPE=None \
      -DCMAKE_C_FLAGS="-O1 -g1 -fsanitize=thread" -DCMAKE_CXX_FLAGS="-O1 -g1 -fsanitize=thread" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DVELTRIN_BUILD_BENCHMARKS=OFF -DVELTRIN_DEV_SIDECAR=OFF >/dev/null
    cmake --build "$tsan_dir" -j "$jobs" --target base_tests update_tests app_tests
    echo "== TSan: process readers, output forwarding, task pool, download hashing, install lock, deep-link lock, permission tables"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp"
    # Not the tests that bound our resident memory: TSan's shadow of every touched byte counts in it.
    "$tsan_dir/desktop/tests/base_tests" \
      --gtest_filter='Spawn.*:Kill.*:RunCaptured.*:WriteAll.*:TaskPool.*:PermissionLayer.*-*MemoryBounded:RunCaptured.RefusesAStreamPastItsCapAndKillsTheChild' \
      || status=1
    "$tsan_dir/desktop/tests/update_tests" --gtest_filter='InstallPackage.OneInstallationAtATime:DownloadUpdate.*' || status=1
    "$tsan_dir/desktop/tests/app_tests" \
      --gtest_filter='DeepLinkCapture.*:ForwardDashboardOutput.*:ForwardServiceOutput.*-*Floods*' || status=1
    exit $status
    ;;
  *) usage ;;
esac
