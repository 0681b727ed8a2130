# The two builds the tests use, configured in one place so that scripts/test.sh and
# scripts/fuzz.sh agree to the flag and the second configure rebuilds nothing.
#   build/      GCC, -O1 with line tables only: the normal test pass. (At -O2 the build took
#               643 s on two cores, at -O1 521 s; the tests mostly wait.)
#   build-san/  clang-19 with AddressSanitizer and UndefinedBehaviorSanitizer (and the
#               standard library's assertions): the second test pass, and the libFuzzer
#               targets, whose program code also carries libFuzzer's coverage marks.
# ccache is used when it is installed (a rebuild); nothing installs it, so a clean machine
# builds as it always did.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The test builds link with mold when it is there (the test bench installs it): a test
# program took the GNU linker 5.1 s and mold 1.5 s, and the sanitizer pass links 59 programs.
LINK_WITH=""
if command -v mold >/dev/null 2>&1; then LINK_WITH="-fuse-ld=mold"; fi
# linker_flags [more flags...]: sets LINK to the cmake arguments of a test build's linker.
linker_flags() {
  local f="${LINK_WITH:+$LINK_WITH }$*"
  LINK=(-DCMAKE_EXE_LINKER_FLAGS="$f" -DCMAKE_SHARED_LINKER_FLAGS="$f" -DCMAKE_MODULE_LINKER_FLAGS="$f")
}

# Sanitizer reports name functions and lines through LLVM's symbolizer (package llvm-19).
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
# A dependency's known, harmless report that would otherwise stop a run (see the file).
ASAN_SUPPRESSIONS="$PWD/scripts/asan.supp"

configure_normal() {
  linker_flags
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    "${LAUNCHER[@]}" "${LINK[@]}" "$@" >/dev/null
}

# -O1 with line tables: quick to build, fast enough to test and fuzz, readable stack traces.
# --as-needed, which Debian's GCC passes and clang does not: without it a test program loaded
# 200 libraries rather than 42 and took 0.6 s to start rather than 0.2, at each of 800 tests.
configure_sanitize() {
  linker_flags -Wl,--as-needed
  CC=clang-19 CXX=clang++-19 cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE= \
    -DCMAKE_C_FLAGS="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
    -DQUORVANE_FUZZ=ON "${LAUNCHER[@]}" "${LINK[@]}" "$@" >/dev/null
}
