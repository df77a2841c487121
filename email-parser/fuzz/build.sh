#!/bin/sh
# Builds the parser's fuzz targets (MIME walk, HTML sanitiser, our HTML tree against gumbo's,
# quoted-text cut) with
# AddressSanitizer and UndefinedBehaviorSanitizer into $1 (default: build/fuzz-email-parser).
#
#   ENGINE=afl (default)  afl-g++ from Debian's afl++ package, classic assembler instrumentation
#                         and our own driver (afl_main.cpp: stdin for afl-fuzz, files to replay).
#                         The GCC plugin mode (afl-g++-fast) refuses Debian's rebuilt g++ 12 with
#                         "GCC and plugin have incompatible versions", and the clang modes use
#                         clang 14, which cannot compile libstdc++ 12's std::expected. Classic
#                         mode has no persistent loop and an 8 MiB map: about 20 inputs a second.
#   ENGINE=libfuzzer      clang 16 with libFuzzer (Debian: clang-16 libclang-rt-16-dev), in-process
#                         and 25 to 80 times faster: CXX=clang++-16 ENGINE=libfuzzer build.sh <out>
#
# Install the tools with PELLACREST_FUZZ=1 scripts/install-deps. Run them with run.sh. Only the parser's own folders are built in (mime, sanitize, quotes,
# threading), with the few core sources they use.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/fuzz-email-parser}
engine=${ENGINE:-afl}
jobs=${JOBS:-4}
mkdir -p "$out/obj"

pkgs="gmime-3.0 gumbo libpcre2-8 libutf8proc"
common="-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$root $(pkg-config --cflags $pkgs)"
libs="$(pkg-config --libs $pkgs) -lcrypto -lfmt"
case "$engine" in
  afl)
    cxx=${CXX:-afl-g++}
    export AFL_QUIET=1
    compile="$common"
    driver="$root/email-parser/fuzz/afl_main.cpp"
    link_flag=""
    ;;
  libfuzzer)
    cxx=${CXX:-clang++-16}
    # libstdc++ 12 hides std::expected unless __cpp_concepts says 202002; clang 16 implements
    # what it needs but still reports 201907.
    compile="$common -fsanitize=fuzzer-no-link -U__cpp_concepts -D__cpp_concepts=202002L"
    driver=""
    link_flag="-fsanitize=fuzzer"
    ;;
  *)
    echo "unknown ENGINE $engine (afl or libfuzzer)" >&2
    exit 2
    ;;
esac

srcs=$(find "$root/email-parser/mime" "$root/email-parser/sanitize" "$root/email-parser/quotes" \
         "$root/email-parser/threading" -name '*.cpp'; \
       echo "$root/email-parser/pattern.cpp $root/email-parser/text_ops.cpp"; \
       echo "$root/core/crypto.cpp $root/core/encoding.cpp $root/core/unicode.cpp"; \
       echo "$root/core/text.cpp $root/core/secret.cpp")
objs=""
list="$out/obj/sources.txt"
: > "$list"
for src in $srcs; do
  obj="$out/obj/$(echo "$src" | sed "s|$root/||; s|/|_|g").o"
  echo "$src $obj" >> "$list"
  objs="$objs $obj"
done
# Parallel compile; each line is "source object".
export cxx compile
xargs -P "$jobs" -L 1 sh -c '$cxx $compile -c "$0" -o "$1"' < "$list"

for target in fuzz_mime_extract fuzz_sanitize_html fuzz_html_tree_diff fuzz_quotes_cut; do
  $cxx $compile $link_flag "$root/email-parser/fuzz/$target.cpp" $driver $objs $libs -o "$out/$target"
done
echo "built $engine targets in $out"
