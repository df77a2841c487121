#!/bin/sh
# Runs each fuzz target built by build.sh for $SECONDS_EACH seconds (default 300), seeded from
# the parser's test messages, the large messages gen_seeds.py writes and the small seed sets here.
#   ENGINE=afl (default): afl-fuzz, then every queued input and finding is replayed in one
#                         process with leak checking on.
#   ENGINE=libfuzzer:     the targets' own libFuzzer loop, with leak checking on throughout.
# Usage: run.sh [build folder] [work folder]   (defaults: build/fuzz-email-parser, <build>/runs)
# Targets run one after another unless PARALLEL=1. Never part of CI.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/fuzz-email-parser}
work=${2:-$bin/runs}
seconds=${SECONDS_EACH:-300}
engine=${ENGINE:-afl}
mkdir -p "$work"

seeds_mime="$work/seeds-mime"
mkdir -p "$seeds_mime"
find "$root/email-parser/tests/data" -name '*.eml' -size -1024k -exec cp {} "$seeds_mime/" \;
# Large hostile messages: libFuzzer grows inputs from the largest seed, so without them the
# bounds ahead of GMime stay out of reach.
/usr/bin/python3 "$here/gen_seeds.py" "$seeds_mime"

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
# afl-fuzz needs ASan to abort (not exit) on a report; leaks are checked by the replay below.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

fuzz_libfuzzer() {
  target=$1 seeds=$2 dict=$3
  corpus="$work/$target.corpus"
  mkdir -p "$corpus" "$work/$target.findings"
  ASAN_OPTIONS=detect_leaks=1 \
  LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    timeout $((seconds + 120)) "$bin/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=4096 -max_len=2097152 -dict="$dict" -print_final_stats=1 \
      -artifact_prefix="$work/$target.findings/" "$corpus" "$seeds" > "$work/$target.log" 2>&1
  rc=$?
  echo "== $target: exit $rc, $(ls "$work/$target.findings" | wc -l) findings, \
corpus $(ls "$corpus" | wc -l)"
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/$target.log"
  [ $rc -eq 0 ] || status=1
}

# Runs the four targets through the function named by $1, side by side when PARALLEL=1 (each
# in its own subshell: read the printed exit codes then).
run_targets() {
  if [ "${PARALLEL:-0}" = 1 ]; then
    $1 fuzz_mime_extract "$seeds_mime" "$here/mime.dict" &
    $1 fuzz_sanitize_html "$here/seeds/html" "$here/html.dict" &
    $1 fuzz_html_tree_diff "$here/seeds/tree" "$here/html.dict" &
    $1 fuzz_quotes_cut "$here/seeds/quotes" "$here/quotes.dict" &
    wait
  else
    $1 fuzz_mime_extract "$seeds_mime" "$here/mime.dict"
    $1 fuzz_sanitize_html "$here/seeds/html" "$here/html.dict"
    $1 fuzz_html_tree_diff "$here/seeds/tree" "$here/html.dict"
    $1 fuzz_quotes_cut "$here/seeds/quotes" "$here/quotes.dict"
  fi
}

if [ "$engine" = libfuzzer ]; then
  status=0
  run_targets fuzz_libfuzzer
  exit $status
fi

fuzz_one() {
  target=$1 seeds=$2 dict=$3
  out="$work/$target"
  rm -rf "$out"
  # -t: ms per input (ASan is slow); -m none: ASan reserves terabytes of address space.
  timeout $((seconds + 60)) afl-fuzz -i "$seeds" -o "$out" -x "$dict" -m none -t 2000 \
    -V "$seconds" -- "$bin/$target" > "$work/$target.log" 2>&1
  echo "afl-fuzz $target exited $?"
}

run_targets fuzz_one

status=0
for target in fuzz_mime_extract fuzz_sanitize_html fuzz_html_tree_diff fuzz_quotes_cut; do
  stats="$work/$target/default/fuzzer_stats"
  [ -f "$stats" ] || { echo "$target: no fuzzer_stats (see $work/$target.log)"; status=1; continue; }
  echo "== $target"
  grep -E '^(run_time|execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs|bitmap_cvg|stability)' "$stats"
  # Replay with leak checking and symbolised reports.
  files=$(find "$work/$target/default/queue" "$work/$target/default/crashes" \
            "$work/$target/default/hangs" -type f ! -name README.txt 2>/dev/null)
  ASAN_OPTIONS=detect_leaks=1:symbolize=1 \
  LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0 \
    "$bin/$target" $files > "$work/$target.replay.log" 2>&1
  rc=$?
  echo "replay of $(echo "$files" | wc -w) inputs: exit $rc ($(tail -n 1 "$work/$target.replay.log"))"
  [ $rc -eq 0 ] || status=1
  crashes=$(grep '^saved_crashes' "$stats" | awk '{print $3}')
  hangs=$(grep '^saved_hangs' "$stats" | awk '{print $3}')
  [ "$crashes" = 0 ] && [ "$hangs" = 0 ] || status=1
done
exit $status
