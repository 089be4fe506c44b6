#!/usr/bin/env bash
# Runs every fuzz harness for a while on its seed corpus, made from the
# test fixtures and test data: tests/fuzz/run.sh [seconds per harness]
# [build directory].
# New inputs stay in the work directory; a crash leaves its input there and
# fails the run. FUZZ_KEEP=dir keeps the work directory there.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
build=${2:-build-fuzz}
if [ -n "${FUZZ_KEEP:-}" ]; then
  work=$FUZZ_KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/orva_fuzz_run_XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

harnesses="mem fos zbq orva prf pgrid cif baymem ffo hkl"
fx=tests/fixtures
declare -A seeds=(
  [mem]="$fx/readers/*.mem $fx/readers/*.mep examples/rutile/rutile.mem tests/data/synthetic/pbca.mem"
  [fos]="$fx/readers/*.fos"
  [zbq]="$fx/readers/*.zbq"
  [orva]="$fx/conditions/*/*.orva examples/rutile/rutile.orva"
  [prf]="$fx/conditions/*/*.prf"
  [pgrid]="$fx/pgrid/*.pgrid"
  [cif]="tests/data/nacl/NaCl.fcf $fx/readers/*.fcf"
  [baymem]="$fx/readers/*.BayMEM"
  [ffo]="$fx/readers/*.ffo"
  [hkl]="$fx/readers/*.hkl"
)
for h in $harnesses; do
  mkdir -p "$work/$h/seeds" "$work/$h/new"
  # shellcheck disable=SC2086
  [ -z "${seeds[$h]:-}" ] || cp ${seeds[$h]} "$work/$h/seeds/"
done
# The longer data sets as seeds of a few hundred lines: their heads, with
# the lines that close them.
syn=tests/data/synthetic
head -n 150 $syn/p212121_list3.fcf >"$work/cif/seeds/p212121_list3.fcf"
head -n 150 $syn/p212121_list6.fcf >"$work/cif/seeds/p212121_list6.fcf"
{ head -n 120 $syn/p212121.BayMEM; echo endf; } >"$work/baymem/seeds/p212121.BayMEM"
{ head -n 300 tests/data/nacl/NaCl.hkl; tail -n 1 tests/data/nacl/NaCl.hkl; } >"$work/hkl/seeds/NaCl.hkl"

run() {
  local h=$1 dict=()
  # A harness's words of its format, where it has them.
  if [ -e "tests/fuzz/$h.dict" ]; then dict=(-dict="tests/fuzz/$h.dict"); fi
  if ! "$build/bin/fuzz_$h" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      ${dict[@]+"${dict[@]}"} -artifact_prefix="$work/$h/" "$work/$h/new" "$work/$h/seeds" >"$work/$h/log" 2>&1; then
    echo "== fuzz_$h failed:"
    tail -n 60 "$work/$h/log"
    for a in "$work/$h"/crash-* "$work/$h"/leak-* "$work/$h"/timeout-* "$work/$h"/oom-*; do
      [ -e "$a" ] && { echo "-- input $(basename "$a") (base64):"; base64 "$a" | head -c 4000; echo; }
    done
    return 1
  fi
  echo "== fuzz_$h: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$work/$h/log" | grep -Eo '[0-9]+$') executions"
}
export -f run
export seconds build work
# As many at a time as there are cores, or FUZZ_JOBS.
printf '%s\n' $harnesses | xargs -P "${FUZZ_JOBS:-$(nproc)}" -I{} bash -c 'run {}'
