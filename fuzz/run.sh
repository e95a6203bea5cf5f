#!/usr/bin/env bash
# Runs one libFuzzer target: first every committed regression input once,
# then fuzzing for a bounded time, and prints one summary line.
#
#   run.sh [--fresh] <fuzzer executable> <name> <seconds> <work dir>
#
# The committed seeds (fuzz/corpus/<name>) are read, never written: what the
# run finds goes to <work dir>/<name>/corpus, which later runs start from
# too, unless --fresh empties it first (the CTest smoke, so that its time and
# result do not depend on earlier runs). A crash leaves its input in
# <work dir>/<name>/ and makes the script exit non-zero.
set -euo pipefail

fresh=0
if [ "${1:-}" = "--fresh" ]; then
  fresh=1
  shift
fi
if [ $# -ne 4 ]; then
  echo "usage: $0 [--fresh] <fuzzer> <name> <seconds> <work dir>" >&2
  exit 2
fi
fuzzer=$1 name=$2 seconds=$3 work=$4/$2
here=$(cd "$(dirname "$0")" && pwd)
seeds=$here/corpus/$name
regressions=$here/regressions/$name

# Crash reports name functions and lines only with a symbolizer; Debian
# installs LLVM's under a versioned name.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/bin/llvm-symbolizer-14 ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi

[ "$fresh" = 1 ] && rm -rf "$work/corpus"
mkdir -p "$work/corpus"
log=$work/fuzz.log

# Inputs that crashed a target once must never crash it again. Given files
# rather than directories, libFuzzer runs each once and stops.
shopt -s nullglob
inputs=("$regressions"/*)
if [ "${#inputs[@]}" -gt 0 ]; then
  if ! "$fuzzer" -timeout=25 "${inputs[@]}" >"$work/regressions.log" 2>&1; then
    tail -n 60 "$work/regressions.log" >&2
    echo "fuzz $name: FAILED on a regression input (log: $work/regressions.log)"
    exit 1
  fi
fi

args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$work/")
[ -f "$here/$name.dict" ] && args+=(-dict="$here/$name.dict")
dirs=("$work/corpus")
[ -d "$seeds" ] && dirs+=("$seeds")

status=0
"$fuzzer" "${args[@]}" "${dirs[@]}" >"$log" 2>&1 || status=$?

stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -n 1; }
runs=$(stat number_of_executed_units)
rate=$(stat average_exec_per_sec)
added=$(stat new_units_added)
rss=$(stat peak_rss_mb)
found=$(find "$work/corpus" -type f | wc -l)
if [ "$status" -ne 0 ]; then
  tail -n 80 "$log" >&2
  echo "fuzz $name: FAILED (exit $status) after ${runs:-?} runs; input and log in $work/"
  exit 1
fi
echo "fuzz $name: ok, ${runs:-?} runs in ${seconds}s (${rate:-?}/s)," \
  "${added:-0} new inputs, ${found} kept in $work/corpus, ${rss:-?} MB peak," \
  "${#inputs[@]} regression inputs"
