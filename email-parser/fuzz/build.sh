#!/bin/sh
# Builds the parser's libFuzzer targets with clang (ASan + UBSan + fuzzer) into $1
# (default: build/fuzz-email-parser), linking the parser and core sources directly.
# Needs a clang whose libFuzzer accepts libstdc++ 12's std::expected (clang 16 or later).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/fuzz-email-parser}
mkdir -p "$out"
flags="-std=c++2b -O1 -g -fsanitize=address,undefined,fuzzer-no-link -I$root $(pkg-config --cflags gmime-3.0 gumbo libpcre2-8 libutf8proc)"
libs="$(pkg-config --libs gmime-3.0 gumbo libpcre2-8 libutf8proc) -lcrypto -lfmt"
srcs=$(find "$root/email-parser" -name '*.cpp' -not -path '*/tests/*' -not -path '*/fuzz/*' -not -path '*/tools/*')
core="$root/core/crypto.cpp $root/core/encoding.cpp $root/core/unicode.cpp $root/core/text.cpp $root/core/secret.cpp"
objs=""
for src in $srcs $core; do
  obj="$out/$(echo "$src" | sed "s|$root/||; s|/|_|g").o"
  clang++ $flags -c "$src" -o "$obj"
  objs="$objs $obj"
done
for target in fuzz_mime_extract fuzz_sanitize_html fuzz_quotes_cut; do
  clang++ $flags -fsanitize=fuzzer "$root/email-parser/fuzz/$target.cpp" $objs $libs -o "$out/$target"
done
echo "built in $out"
