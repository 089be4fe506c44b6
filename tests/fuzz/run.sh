#!/usr/bin/env bash
# Runs every fuzz harness on its seed corpus, made from the test fixtures
# and test data:
#   tests/fuzz/run.sh [limit] [build directory] [harness ...]
# limit: seconds per harness (default 30), or executions per harness as
# N runs (e.g. 1000000runs). Each harness prints its executions, seconds and
# rate. FUZZ_JOBS harnesses run at a time (default: one per core), each on
# one thread (OMP_NUM_THREADS, default 1).
# New inputs stay in the work directory; a crash, leak, timeout or
# out-of-memory leaves its input there and fails the run. FUZZ_KEEP=dir
# keeps the work directory there.
set -euo pipefail
cd "$(dirname "$0")/../.."
limit=${1:-30}
build=${2:-build-fuzz}
shift $(($# < 2 ? $# : 2))
if [ -n "${FUZZ_KEEP:-}" ]; then
  work=$FUZZ_KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/orva_fuzz_run_XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

harnesses=${*:-"mem mep fos zbq orva prf pgrid cif baymem ffo hkl"}
fx=tests/fixtures
declare -A seeds=(
  [mem]="$fx/readers/*.mem examples/rutile/rutile.mem"
  [mep]="$fx/readers/*.mep $fx/readers/*.mem"
  [fos]="$fx/readers/*.fos"
  [zbq]="$fx/readers/*.zbq"
  [orva]="$fx/conditions/*/*.orva examples/rutile/rutile.orva"
  [prf]="$fx/conditions/*/*.prf"
  [pgrid]="$fx/pgrid/*.pgrid"
  [cif]="$fx/readers/*.fcf"
  [baymem]="$fx/readers/*.BayMEM"
  [ffo]="$fx/readers/*.ffo"
  [hkl]="$fx/readers/*.hkl"
)
for h in $harnesses; do
  mkdir -p "$work/$h/seeds" "$work/$h/new"
  # shellcheck disable=SC2086
  [ -z "${seeds[$h]:-}" ] || cp ${seeds[$h]} "$work/$h/seeds/"
done
# The longer data sets as seeds of some dozens of lines: their heads, with
# the lines that close them. Inputs of a few kilobytes keep each run short;
# the fuzzer grows them where that finds something new.
syn=tests/data/synthetic
cut_into() { if [ -d "$work/$1" ]; then cat >"$work/$1/seeds/$2"; else cat >/dev/null; fi; }
head -n 60 $syn/p212121_list3.fcf | cut_into cif p212121_list3.fcf
head -n 60 $syn/p212121_list6.fcf | cut_into cif p212121_list6.fcf
# NaCl's with the operators of F m m m (the diagonal ones), as the hkl and
# ffo harnesses read NaCl: its 192 would take most of each input's time.
head -n 250 tests/data/nacl/NaCl.fcf | awk "!/^ '/ || /^ '-?x[^,]*, *-?y[^,]*, *-?z[^,]*'\$/" | cut_into cif NaCl.fcf
{ head -n 120 $syn/p212121.BayMEM; echo endf; } | cut_into baymem p212121.BayMEM
{ head -n 40 tests/data/nacl/NaCl.hkl; tail -n 1 tests/data/nacl/NaCl.hkl; } | cut_into hkl NaCl.hkl
# The harnesses that choose a setting by the input's length (cif, ffo, hkl)
# start from each seed at both lengths: with a blank line added.
for h in cif ffo hkl; do
  if [ -d "$work/$h" ]; then
    for f in "$work/$h"/seeds/*; do { cat "$f"; echo; } >"$f.blank"; done
  fi
done

run() {
  local h=$1 dict=() stop start end n
  case $limit in
    *runs) stop=-runs=${limit%runs} ;;
    *) stop=-max_total_time=$limit ;;
  esac
  # A harness's words of its format, where it has them.
  if [ -e "tests/fuzz/$h.dict" ]; then dict=(-dict="tests/fuzz/$h.dict"); fi
  start=$(date +%s.%N)
  if ! "$build/bin/fuzz_$h" "$stop" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      ${dict[@]+"${dict[@]}"} -artifact_prefix="$work/$h/" "$work/$h/new" "$work/$h/seeds" >"$work/$h/log" 2>&1; then
    echo "== fuzz_$h failed:"
    tail -n 60 "$work/$h/log"
    for a in "$work/$h"/crash-* "$work/$h"/leak-* "$work/$h"/timeout-* "$work/$h"/oom-*; do
      [ -e "$a" ] && { echo "-- input $(basename "$a") (base64):"; base64 "$a" | head -c 4000; echo; }
    done
    return 1
  fi
  end=$(date +%s.%N)
  n=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$work/$h/log" | grep -Eo '[0-9]+$')
  awk -v h="$h" -v n="$n" -v a="$start" -v b="$end" \
    'BEGIN { printf "== fuzz_%s: %d executions in %.0f s, %.0f per second\n", h, n, b - a, n / (b - a) }'
}
export -f run
export limit build work
# One thread per harness: the readers' parallel loops are short, and waiting
# threads would take the cores of the harnesses beside them.
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-1} OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
# The cores, not the threads of one harness: nproc counts OMP_NUM_THREADS.
jobs=${FUZZ_JOBS:-$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)}
# shellcheck disable=SC2086
printf '%s\n' $harnesses | xargs -P "$jobs" -I{} bash -c 'run {}'
