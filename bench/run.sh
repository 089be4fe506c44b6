#!/usr/bin/env bash
# The speed report of docs/performance.md, measured on this machine.
#
#   bench/run.sh [BUILD_DIR] [SECTION...]
#
# Sections (all by default): machine, table, scaling, loaded, whole, memory.
#   table    orva_speed: the ZSPA cycle, the L-BFGS evaluation and the whole
#            L-BFGS iteration against the bare FFT pair, per grid, group and
#            thread count (1, 2, all), with their phases
#   scaling  a 128^3 P 1 run of 60 cycles on 1, 2, 4, ... threads beside
#            the bare FFT pair on as many
#   loaded   the example (L-BFGS) and 128^3 P 1 runs of 40 cycles (ZSPA,
#            L-BFGS) alone and beside one busy process per core (the script
#            starts and stops them)
#   whole    the P 1 model at 128^3 to convergence by each optimiser in
#            ALGORITHMS (default "0 1": ZSPA, L-BFGS), on the threads the
#            program chooses and on 1: cycles, evaluations, seconds
#   memory   peak memory of a run at 256^3 by each optimiser in ALGORITHMS
# The data sets go to BUILD_DIR/bench-data (the model needs Debian's
# python3-cctbx); the report is printed and kept in BUILD_DIR/bench-report.md.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build}
[ $# -gt 0 ] && shift
SECTIONS=${*:-machine table scaling loaded whole memory}
ORVA=$ROOT/$BUILD/bin/orva
SPEED=$ROOT/$BUILD/bin/orva_speed
DATA=$ROOT/$BUILD/bench-data
REPORT=$ROOT/$BUILD/bench-report.md
CORES=$(nproc)
# Optimisers of the whole-analysis timing (algorithm codes).
ALGORITHMS=${ALGORITHMS:-0 1}
mkdir -p "$DATA"
: >"$REPORT"

say() { printf '%s\n' "$*" | tee -a "$REPORT"; }

# ---- busy processes, one per core, stopped whatever happens ----
BUSY=()
start_busy() {
  local i
  for ((i = 0; i < CORES; i++)); do
    (while :; do :; done) &
    BUSY+=($!)
  done
  sleep 0.5
}
stop_busy() {
  local p
  for p in "${BUSY[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${BUSY[@]}"; do wait "$p" 2>/dev/null || true; done
  BUSY=()
}
trap stop_busy EXIT INT TERM

# ---- data ----
model() {  # model GRID: the P 1 benchmark model on a GRID^3 grid
  local stem=$DATA/p1_$1
  if [ ! -f "$stem.mem" ]; then
    /usr/bin/python3 "$ROOT/tools/make_bench_model.py" "$DATA" "$1" >/dev/null
  fi
  echo "$stem"
}
condition() {  # condition STEM CYCLES [ALGORITHM]: a condition file next to the model
  local out=${1}_$2_${3:-0}.orva
  sed -e "s/^max_cycles .*/max_cycles $2/" -e "s/^algorithm .*/algorithm ${3:-0}/" "$1.orva" >"$out"
  echo "$out"
}
# run_orva DIR FILE [ENV...]: prints "wall analysis cycles"
run_orva() {
  local dir=$1 file=$2 out t0 t1
  shift 2
  t0=$(date +%s.%N)
  out=$(cd "$dir" && env "$@" "$ORVA" "$file" </dev/null)
  t1=$(date +%s.%N)
  local analysis cycles
  analysis=$(printf '%s\n' "$out" | awk '/^ *MEM analysis =/ {print $4}')
  cycles=$(printf '%s\n' "$out" | awk '/CYCLE/ {c=$2} END {sub(":", "", c); print c}')
  echo "$(echo "$t1 - $t0" | bc -l) $analysis $cycles"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
# median_run N DIR FILE [ENV...]: median wall and analysis seconds of N runs
median_run() {
  local n=$1 i walls=() analyses=()
  shift
  for ((i = 0; i < n; i++)); do
    read -r w a _ < <(run_orva "$@")
    walls+=("$w")
    analyses+=("$a")
  done
  echo "$(printf '%s\n' "${walls[@]}" | median) $(printf '%s\n' "${analyses[@]}" | median)"
}

for section in $SECTIONS; do
  case $section in
  machine)
    say "## Machine"
    say ""
    say "- CPU: $(lscpu | awk -F: '/Model name/ {gsub(/^ +/, "", $2); print $2; exit}'), $CORES logical cores"
    say "- Memory: $(free -g | awk '/Mem:/ {print $2}') GB; $(uname -sr)"
    say "- $(g++ --version | head -1); FFTW $(dpkg-query -W -f='${Version}' libfftw3-dev 2>/dev/null || echo '?')"
    say "- Load when measured: $(cut -d' ' -f1-3 /proc/loadavg)"
    say ""
    ;;
  table)
    say "## The iteration against the bare FFT pair"
    say ""
    "$SPEED" table | tee -a "$REPORT"
    say ""
    ;;
  scaling)
    stem=$(model 128)
    file=$(condition "$stem" 60)
    say "## Thread scaling of a 128^3 P 1 run (60 cycles) beside the bare FFT pair"
    say ""
    say "| threads | run s | run speed-up | FFT pair ms | FFT speed-up | ratio of speed-ups |"
    say "|---:|---:|---:|---:|---:|---:|"
    base_run="" base_fft=""
    for t in 1 2 4 8 16 32 64; do
      [ "$t" -gt "$CORES" ] && break
      read -r _ a < <(median_run 3 "$DATA" "$(basename "$file")" OMP_NUM_THREADS=$t)
      f=$("$SPEED" fft 128 "$t" | awk '{print $3}')
      base_run=${base_run:-$a}
      base_fft=${base_fft:-$f}
      say "$(awk -v t="$t" -v a="$a" -v f="$f" -v ba="$base_run" -v bf="$base_fft" \
        'BEGIN {printf "| %d | %.3f | %.2f | %.3f | %.2f | %.2f |", t, a, ba / a, f, bf / f, (ba / a) / (bf / f)}')"
    done
    say ""
    ;;
  loaded)
    stem=$(model 128)
    zspa=$(basename "$(condition "$stem" 40 0)")
    lbfgs=$(basename "$(condition "$stem" 40 1)")
    example=$ROOT/examples/rutile
    say "## Alone and beside $CORES busy processes (median of 3; wall seconds of the whole run)"
    say ""
    say "| run | alone s | loaded s | loaded / alone |"
    say "|---|---:|---:|---:|"
    alone_ex=$(median_run 3 "$example" rutile.orva | cut -d' ' -f1)
    alone_z=$(median_run 3 "$DATA" "$zspa" | cut -d' ' -f1)
    alone_l=$(median_run 3 "$DATA" "$lbfgs" | cut -d' ' -f1)
    start_busy
    loaded_ex=$(median_run 3 "$example" rutile.orva | cut -d' ' -f1)
    loaded_z=$(median_run 3 "$DATA" "$zspa" | cut -d' ' -f1)
    loaded_l=$(median_run 3 "$DATA" "$lbfgs" | cut -d' ' -f1)
    stop_busy
    rm -f "$example"/rutile.pgrid
    say "$(awk -v a="$alone_ex" -v b="$loaded_ex" 'BEGIN {printf "| example (rutile, L-BFGS) | %.3f | %.3f | %.1f |", a, b, b / a}')"
    say "$(awk -v a="$alone_z" -v b="$loaded_z" 'BEGIN {printf "| 128^3 P 1, ZSPA, 40 cycles | %.3f | %.3f | %.1f |", a, b, b / a}')"
    say "$(awk -v a="$alone_l" -v b="$loaded_l" 'BEGIN {printf "| 128^3 P 1, L-BFGS, 40 cycles | %.3f | %.3f | %.1f |", a, b, b / a}')"
    say ""
    ;;
  whole)
    stem=$(model 128)
    say "## The P 1 model at 128^3 to convergence"
    say ""
    say "| optimiser | threads | cycles | evaluations | preparation s | analysis s |"
    say "|---|---:|---:|---:|---:|---:|"
    for alg in $ALGORITHMS; do
      file=$(basename "$(condition "$stem" 100000 "$alg")")
      name=$([ "$alg" = 0 ] && echo ZSPA || echo L-BFGS)
      # The program's own choice of threads, then one thread.
      for t in own 1; do
        if [ "$t" = own ]; then
          read -r c e p a < <(cd "$DATA" && "$SPEED" whole "$file" </dev/null)
        else
          read -r c e p a < <(cd "$DATA" && OMP_NUM_THREADS=$t "$SPEED" whole "$file" </dev/null)
        fi
        say "| $name | $t | $c | $e | $p | $a |"
      done
    done
    say ""
    ;;
  memory)
    stem=$(model 256)
    say "## Peak memory of a 256^3 P 1 run (10 cycles: the L-BFGS history is full)"
    say ""
    for alg in $ALGORITHMS; do
      file=$(condition "$stem" 10 "$alg")
      name=$([ "$alg" = 0 ] && echo ZSPA || echo L-BFGS)
      rss=$(cd "$DATA" && /usr/bin/time -v "$ORVA" "$(basename "$file")" </dev/null 2>&1 >/dev/null |
        awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
      say "$(awk -v n="$name" -v k="$rss" 'BEGIN {printf "- %s: %.0f MB, %.1f bytes per voxel of the 256^3 grid", n, k / 1024, k * 1024 / 256^3}')"
    done
    say ""
    ;;
  *)
    echo "unknown section: $section" >&2
    exit 2
    ;;
  esac
done
rm -f "$DATA"/*.pgrid
echo "(report kept in $REPORT)"
