#!/usr/bin/env bash
# Builds the one library that the fuzz run preloads into the interpreter:
# clang's AddressSanitizer runtime (which carries UndefinedBehaviorSanitizer's
# handlers, the C++ ones from its _cxx part) and libFuzzer without its main,
# linked together, so that the coverage callbacks the instrumented libraries
# call are libFuzzer's and not the sanitizer's weak defaults.
#
#     bash tools/fuzz_runtime.sh OUT.so
set -euo pipefail
out="$1"
rt="$(clang -print-resource-dir)/lib/linux"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# The archive's .preinit_array entry is for executables; a preloaded runtime
# starts itself at its first intercepted call instead.
cp "$rt/libclang_rt.asan-x86_64.a" "$tmp/asan.a"
ar d "$tmp/asan.a" asan_preinit.cpp.o
mkdir -p "$(dirname "$out")"
clang++ -shared -o "$out" \
  -Wl,--whole-archive "$tmp/asan.a" "$rt/libclang_rt.asan_cxx-x86_64.a" \
  "$rt/libclang_rt.fuzzer_no_main-x86_64.a" -Wl,--no-whole-archive \
  -lpthread -ldl -lm -lrt
