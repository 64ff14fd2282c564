#!/usr/bin/env bash
# A real tree replicated over loopback by this system (release build) and
# by rsync pushing to an rsync daemon (-a), case by case, with each case's
# time, the ratio (qv / rsync: below 1 means qv was faster), the bytes on
# the wire and the CPU time of both sides.
#
#   bench/tree_compare.sh [DIR] [default|legacy|plain]...
#
# DIR is the tree (default: the Linux 6.1 source tree of Debian's
# linux-source-6.1, installed by `scripts/setup.sh bench` and unpacked once
# into ${XDG_CACHE_HOME:-$HOME/.cache}/qvbench/). Modes: "default" is this
# system's defaults (compression level 9, TLS 1.3), "legacy" the same over
# the legacy wire (AES-128-CBC), "plain" the legacy wire with compression
# and transport encryption off; all three run when none is given.
#
# Cases (QV_BENCH_CASES, all by default):
#   first   first copy of DIR into an empty place: one sender with the whole
#           tree in one list
#   senders the same with QV_BENCH_SENDERS (4) senders at once with lists of
#           QV_BENCH_ROWS (4096) rows, as the engine's transfer workers run
#           them
#   rerun   the same tree again over a complete replica (1 and 4 senders)
#   big     a file of QV_BENCH_BIG_MB (1024) MB of DIR's text, copied whole
#   delta   that file again after 4 KiB in its middle changed
#   engine  first copy the way users run it: qvq queues DIR, the engine
#           (qvdist) journals it and runs its senders (4 workers, batches of
#           4096 rows) against the receiver
#
# Bytes on the wire are loopback's byte counters (TCP/IP headers included)
# in a network namespace of the benchmark's own, so that nothing else is
# counted. CPU time is user + system time of the client side (senders, the
# rsync client; qvq and the engine with the senders it runs) and of the
# serving side (qv_receiver, the rsync daemon, with the children serving
# the run). Each figure is from the fastest of QV_BENCH_RUNS (3) runs.
# QV_BENCH_DIR holds the data (a new directory in /tmp, removed at the end);
# QV_BENCH_BIN takes the programs from another build's bin directory
# (nothing is built then).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/loopback_hosts.sh
. bench/compare_lib.sh

dir=""
modes=()
for a in "$@"; do
  case "$a" in
    default|legacy|plain) modes+=("$a") ;;
    *) [ -z "$dir" ] && [ -d "$a" ] || { echo "usage: $0 [DIR] [default|legacy|plain]..." >&2; exit 2; }
       dir=$(cd "$a" && pwd -P) ;;
  esac
done
[ ${#modes[@]} -gt 0 ] || modes=(default legacy plain)
cases=${QV_BENCH_CASES:-first senders rerun big delta engine}
senders=${QV_BENCH_SENDERS:-4}
rows=${QV_BENCH_ROWS:-4096}
big_mb=${QV_BENCH_BIG_MB:-1024}
runs=${QV_BENCH_RUNS:-3}
has_case() { [[ " $cases " == *" $1 "* ]]; }

if [ -z "${QV_BENCH_NET:-}" ]; then
  say "installing what is missing (rsync, the kernel source) and building (release) in build-release/"
  scripts/setup.sh bench
  [ -n "${QV_BENCH_BIN:-}" ] || lb_build_release
  [ -n "$dir" ] || cmp_kernel_tree
  cmp_private_net "$0" "$dir" "${modes[@]}"
fi
cmp_private_net

cmp_workdir
rcv="$work/qv-receiver"
snd="$work/qv-sender"
eng="$work/qv-engine"
store="$work/qv-store"
rdest="$work/rsync-dest"
big="$work/big"
cleanup() {
  if [ -s "$work/engine.pid" ]; then
    LB_ENGINE_PID=$(cat "$work/engine.pid")
    LB_CONTROL_PORT=$(cat "$work/engine.port")
    lb_stop_engine "$eng"
  fi
  cmp_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nl=$'\n'
nfiles=$(find "$dir" -type f ! -path '*|*' ! -path "*$nl*" | wc -l)
ndirs=$(find "$dir" -mindepth 1 -type d | wc -l)
tree_bytes=$(find "$dir" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
[ "$nfiles" -gt 0 ] || fail "$dir holds no files"
say "tree $dir: $nfiles files, $ndirs directories, $(cmp_mb "$tree_bytes") MB; data in $work"

# ---- data ------------------------------------------------------------------
big_bytes=$((big_mb << 20))
if has_case big || has_case delta; then
  mkdir -p "$big"
  cmp_make_big "$dir" "$big_bytes" "$work/big"
fi

# One sender takes the whole tree in one list: directories first, then files.
cmp_make_lists "$dir" "$work/tree" "$rows"
cat "$work/tree.dirs" "$work/tree.files" >"$work/tree.all"
printf '%s\n' "$big/file" >"$work/big.list"
single_rows=$(( ($(wc -l <"$work/tree.all") / rows + 1) * rows ))

config() {
  local comp=$1 port_attr=${2:-}
  printf "<config %s>" "$(cmp_transport_attr "$mode")"
  printf "<link name='tree'><sender hname='localhost'/><receiver hname='127.0.0.1' storepath='%s' strip='%s' password='bench-link' compression='%s' rowsize='%s' workers='%s' %s/></link>" \
    "$store" "$dir" "$comp" "$single_rows" "$senders" "$port_attr"
  printf "<link name='big'><sender hname='localhost'/><receiver hname='127.0.0.1' storepath='%s' strip='%s' password='bench-link' compression='%s' %s/></link>" \
    "$store" "$big" "$comp" "$port_attr"
  printf "</config>\n"
}
# The engine runs batches of $rows rows.
engine_config() { config "$1" "port='$qport'" | sed "s/rowsize='$single_rows'/rowsize='$rows'/"; }

empty_store() { rm -rf "$store"; mkdir -p "$store"; }
check_tree() { same_tree "$dir" "$1" || fail "the replica in $1 differs from $dir"; }

# The old version of the large file in place, with an old time.
big_reset() {
  mkdir -p "$(dirname "$1")"
  cp "$work/big.v1" "$1"
  touch -d '2000-01-01' "$1"
}

# The engine: a fresh sending host, queue the tree, wait for the job.
engine_start() {
  empty_store
  lb_make_host "$eng" bench-shared "$(engine_config "$1")"
  lb_start_engine "$eng" || fail "qvdist did not start; see $eng/logs"
  echo "$LB_ENGINE_PID" >"$work/engine.pid"
  echo "$LB_CONTROL_PORT" >"$work/engine.port"
}
engine_run() { lb_queue_and_wait "$eng" tree "$dir" || fail "qvq was refused; see $eng/qvq.out"; }
engine_stop() {
  lb_stop_engine "$eng"
  rm -f "$work/engine.pid"
}

# big_case VERSION LABEL WHAT RSYNC_SETUP QV_SETUP: the large file's VERSION
# sent by both tools, each replica set up as given first.
big_case() {
  local version=$1 label=$2 what=$3 rs qv
  cp "$work/big.$version" "$big/file"
  rs=$(cmp_best_of "rsync $label" "$4" "rsync_to '$big' big" \
    "cmp -s '$big/file' '$rdest/big/file' || fail 'rsync $what the large file differs'" '$rsync_pid')
  qv=$(cmp_best_of "qv $label" "$5" "cmp_send_lists big 1 '$work/big.list'" \
    "cmp -s '$big/file' '$store/file' || fail 'qv $what the large file differs'" '$receiver_pid')
  add "$label" "$big_bytes" "$qv" "$rs"
}

cmp_start_rsyncd "$rdest"

for mode in "${modes[@]}"; do
  comp=9
  [ "$mode" = plain ] && comp=0
  say "mode $mode"
  cmp_start_receiver "$mode" "$(config "$comp")"
  results=()
  label=""
  add() { results+=("$(cmp_row "$1" "$2" "$3" "$4")"); printf '%s\n' "${results[-1]}" >&2; }

  if has_case first || has_case senders || has_case rerun || has_case engine; then
    rs_first=$(cmp_best_of "rsync first copy" "rm -rf '$rdest/tree'" "rsync_to '$dir' tree" \
      "check_tree '$rdest/tree'" '$rsync_pid')
  fi
  send_one="cmp_send_lists tree 1 '$work/tree.all'"
  send_many="cmp_send_lists tree 1 '$work/tree.dirs'; cmp_send_lists tree $senders '$work/tree'.part.[0-9][0-9][0-9]"
  if has_case first; then
    qv=$(cmp_best_of "qv first copy, 1 sender" empty_store "$send_one" "check_tree '$store'" '$receiver_pid')
    add "first copy, 1 sender" "$tree_bytes" "$qv" "$rs_first"
  fi
  if has_case senders; then
    qv=$(cmp_best_of "qv first copy, $senders senders" empty_store "$send_many" "check_tree '$store'" \
      '$receiver_pid')
    add "first copy, $senders senders x $rows rows" "$tree_bytes" "$qv" "$rs_first"
  fi
  if has_case rerun; then
    if ! has_case first && ! has_case senders; then
      say "copying the tree for the re-runs"
      empty_store
      eval "$send_many"
    fi
    rs=$(cmp_best_of "rsync unchanged re-run" "" "rsync_to '$dir' tree" "check_tree '$rdest/tree'" '$rsync_pid')
    qv=$(cmp_best_of "qv unchanged re-run, 1 sender" "" "$send_one" "check_tree '$store'" '$receiver_pid')
    add "unchanged re-run, 1 sender" "$tree_bytes" "$qv" "$rs"
    qv=$(cmp_best_of "qv unchanged re-run, $senders senders" "" "$send_many" "check_tree '$store'" '$receiver_pid')
    add "unchanged re-run, $senders senders" "$tree_bytes" "$qv" "$rs"
  fi
  if has_case big; then
    big_case v1 "$big_mb MB file of text" "copy of" "rm -rf '$rdest/big'" empty_store
  fi
  if has_case delta; then
    big_case v2 "$big_mb MB file, 4 KiB changed" "update of" "big_reset '$rdest/big/file'" \
      "empty_store; big_reset '$store/file'"
  fi
  if has_case engine; then
    qv=$(cmp_best_of "engine first copy" "engine_start $comp" engine_run "engine_stop; check_tree '$store'" \
      '$receiver_pid $LB_ENGINE_PID')
    add "first copy through the engine" "$tree_bytes" "$qv" "$rs_first"
  fi

  lb_stop_group "$receiver_pid"
  receiver_pid=""
  echo
  echo "$(cmp_mode_text "$mode"); rsync: daemon, -a. Best of $runs runs; $(nproc) cores."
  echo "Tree: $dir ($nfiles files, $(cmp_mb "$tree_bytes") MB). Wire: loopback bytes ($QV_BENCH_NET network namespace)."
  echo
  cmp_header
  printf '%s\n' "${results[@]}"
  echo
done
