#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh            -> build/        (executables in build/bin)
#   scripts/build.sh asan       -> build/asan/   (ASan + UBSan)
#   scripts/build.sh tsan       -> build/tsan/   (TSan)
#   scripts/build.sh fuzz       -> build/fuzz/   (clang: only the libFuzzer targets, ASan + UBSan)
# A second argument --configure-only stops after CMake; other arguments after the flavour name
# the targets to build (all by default): scripts/build.sh release dozerezad-odududa
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-release}"
targets=()  # empty: everything
case "$flavour" in
  # Line tables only (-g1): enough for readable stack traces, and the build stays quick on the
  # small machines that CI runs on.
  release) dir=build; extra=(-DDZ_MERGE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  # The sanitizer flavours leave the GTK/WebKitGTK module out: its test drives the real window,
  # which runs only in the normal build (the executable then carries an empty module). The
  # benchmarks and the packaging check (a GUI-only test) are left out too: no test of these
  # flavours runs them.
  #
  # Both sanitizer flavours compile every target's files merged into a few larger files
  # (cmake/unity.cmake): the instrumented code of the headers that the files share (Beast, Asio,
  # GoogleTest) is generated once per merged file instead of once per file: the ASan flavour
  # takes about a third less processor time from scratch. The normal build stays file by file:
  # at -O2 with precompiled headers, merging its tests and tools took more processor time from
  # scratch (868 s against 814 s) and a longer build (the merged Beast files compile longest).
  asan) dir=build/asan; extra=(-DDZ_MERGE=all -DDZ_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DDZ_SKIP_DIRS=src/desktop;bench;packaging") ;;
  tsan) dir=build/tsan; extra=(-DDZ_MERGE=all -DDZ_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DDZ_SKIP_DIRS=src/desktop;bench;packaging") ;;
  # Only the fuzz targets: src/base and fuzz/, whose targets compile the sources they exercise.
  fuzz) dir=build/fuzz; targets=(fuzzers); extra=(-DDZ_SANITIZE=fuzzer -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
          -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
          "-DDZ_SKIP_DIRS=src/testing;src/toolkit;src/platform;src/nodeproto;src/permissions;src/node;src/client;src/shell;src/update;src/desktop;src/app;tools/devserver;tools/webhost;bench;packaging") ;;
  *) echo "build: unknown flavour $flavour" >&2; exit 2 ;;
esac

# ccache, where the machine has it: rebuilds of unchanged files (another flavour's folder, a
# second checkout, CI on a machine that built before) come from the cache. Paths are rewritten
# relative to the checkout, so checkouts in different folders share entries. The sloppiness lets
# files compiled with a precompiled header (cmake/pch.cmake) come from the cache too.
if command -v ccache >/dev/null; then
  launcher="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;CCACHE_MAXSIZE=8G"
  launcher+=";CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;ccache"
  extra+=("-DCMAKE_C_COMPILER_LAUNCHER=$launcher" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher")
fi

if [ "${2:-}" != "--configure-only" ] && (($# > 1)); then
  targets=("${@:2}")
fi
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
if [ "${2:-}" != "--configure-only" ]; then
  ninja -C "$dir" "${targets[@]}"
fi
