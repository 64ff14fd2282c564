#!/usr/bin/env bash
# A real tree replicated by this system and by rsync over links like users'
# own: two network namespaces joined by a shaped link of a given rate and
# one-way delay (link_emulator, a user-space link over TUN devices, for
# kernels without netem), and loopback. The receivers and the rsync daemon
# run on one side, the senders and the rsync client on the other. Each case
# runs this system at its defaults beside `rsync -a` and `rsync -az`, the
# tools taking turns in the same minutes, and prints the time, the ratio to
# the faster rsync, the bytes on the wire, the CPU time and the bytes read
# of each side, and the load average.
#
#   sudo bench/link_compare.sh [DIR]
#
# It needs root (network namespaces, TUN devices); without it, it says so
# and does nothing. DIR is the tree (default: the Linux 6.1 source tree, as
# bench/tree_compare.sh has it).
#
#   QV_BENCH_LINKS  links, in turn (default "1gbit/1ms 100mbit/10ms
#                   loopback"): RATE/DELAY with the rate in kbit, mbit or
#                   gbit per second and the delay each way in us or ms;
#                   "loopback" is one namespace's loopback
#   QV_BENCH_CASES  first (first copy of DIR, QV_BENCH_SENDERS (4) kept
#                   senders taking lists of QV_BENCH_ROWS (4096) rows from
#                   one queue, as the engine's transfer workers do), rerun
#                   (the same over a complete replica), big (a file of
#                   QV_BENCH_BIG_MB (1024) MB of DIR's text), delta (that
#                   file after 4 KiB in its middle changed, over the old
#                   version: for rsync copied in place, for this system
#                   sent by it); all by default
#   QV_BENCH_RUNS   rounds (3): each tool runs once per round, the first
#                   tool of a round turning; each figure is the tool's best
#   QV_BENCH_LEGACY 1 (default): this system also runs over the legacy
#                   wire (AES-128-CBC instead of TLS 1.3, compression 9)
#   QV_BENCH_PLAIN  1 (default): on loopback this system runs once more on
#                   the legacy wire with compression and encryption off
#
# Bytes on the wire are the IP packets that arrived on either side (the
# link's devices, or loopback's, in namespaces of the benchmark's own), so
# retransmissions count and nothing else does. CPU time is user + system
# time of the client side (the senders, the rsync client) and of the
# serving side (qv_receiver, the rsync daemon, with the children serving
# the run). QV_BENCH_DIR holds the data (a new directory in /tmp, removed
# at the end); QV_BENCH_BIN takes the programs from another build's bin
# directory (link_emulator still comes from build-release/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/loopback_hosts.sh
. bench/compare_lib.sh

if [ "$(id -u)" -ne 0 ]; then
  say "link_compare.sh needs root for its network namespaces and TUN devices; nothing was done"
  exit 2
fi
[ -c /dev/net/tun ] || fail "no /dev/net/tun: the kernel has no TUN devices"
command -v ip >/dev/null || fail "no ip command (iproute2)"

dir=""
for a in "$@"; do
  [ -z "$dir" ] && [ -d "$a" ] || { echo "usage: $0 [DIR]" >&2; exit 2; }
  dir=$(cd "$a" && pwd -P)
done
links=${QV_BENCH_LINKS:-1gbit/1ms 100mbit/10ms loopback}
cases=${QV_BENCH_CASES:-first rerun big delta}
senders=${QV_BENCH_SENDERS:-4}
rows=${QV_BENCH_ROWS:-4096}
big_mb=${QV_BENCH_BIG_MB:-1024}
runs=${QV_BENCH_RUNS:-3}
plain=${QV_BENCH_PLAIN:-1}
legacy=${QV_BENCH_LEGACY:-1}
has_case() { [[ " $cases " == *" $1 "* ]]; }

say "installing what is missing (rsync, the kernel source) and building (release) in build-release/"
scripts/setup.sh bench
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target link_emulator >/dev/null
[ -n "${QV_BENCH_BIN:-}" ] || lb_build_release
emulator=$top/build-release/bin/link_emulator
[ -n "$dir" ] || cmp_kernel_tree

# Namespaces of this run: client side, serving side, and the loopback's.
ns_client=l31c$$
ns_server=l31s$$
ns_loop=l31l$$
link_dev=l31link
emu_pid=""
cmp_workdir
cleanup() {
  link_down
  cmp_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- The link -----------------------------------------------------------------

# link_up SPEC: the namespaces and the link of SPEC ("loopback" or
# RATE/DELAY). Sets cmp_client_run, cmp_receiver_addr, server_run,
# client_addr and wire_where ("NS DEV" pairs whose received bytes count).
link_up() {
  local spec=$1 rate delay
  link_down
  if [ "$spec" = loopback ]; then
    ip netns add "$ns_loop"
    ip -n "$ns_loop" link set lo up
    cmp_client_run="ip netns exec $ns_loop"
    server_run=$cmp_client_run
    cmp_receiver_addr=127.0.0.1
    client_addr=127.0.0.1
    wire_where="$ns_loop lo"
    return 0
  fi
  rate=$(awk -v s="${spec%/*}" 'BEGIN {
    n = s + 0; u = tolower(s); sub(/^[0-9.]+/, "", u)
    m = (u == "kbit") ? 1e3 : (u == "mbit") ? 1e6 : (u == "gbit") ? 1e9 : 0
    if (n <= 0 || m == 0) exit 1; printf "%.0f", n * m }') || fail "bad rate in link $spec (e.g. 100mbit)"
  delay=$(awk -v s="${spec#*/}" 'BEGIN {
    n = s + 0; u = tolower(s); sub(/^[0-9.]+/, "", u)
    m = (u == "us") ? 1 : (u == "ms") ? 1000 : -1
    if (n < 0 || m < 0) exit 1; printf "%.0f", n * m }') || fail "bad delay in link $spec (e.g. 10ms)"
  ip netns add "$ns_client"
  ip netns add "$ns_server"
  ip -n "$ns_client" link set lo up
  ip -n "$ns_server" link set lo up
  # Real-time priority, so that other load on the machine does not slow
  # the link itself; it sleeps whenever no packet is due.
  local -a prio=()
  chrt -f 20 true 2>/dev/null && prio=(chrt -f 20)
  "${prio[@]}" "$emulator" --netns-a "/run/netns/$ns_client" --netns-b "/run/netns/$ns_server" --dev "$link_dev" \
    --rate "$rate" --delay-us "$delay" >"$work/emulator.out" 2>"$work/emulator.err" &
  emu_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/emulator.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$work/emulator.out" || fail "link_emulator did not start: $(cat "$work/emulator.err")"
  ip -n "$ns_client" addr add 10.31.0.1 peer 10.31.0.2 dev "$link_dev"
  ip -n "$ns_server" addr add 10.31.0.2 peer 10.31.0.1 dev "$link_dev"
  ip -n "$ns_client" link set "$link_dev" mtu 1500 up
  ip -n "$ns_server" link set "$link_dev" mtu 1500 up
  cmp_client_run="ip netns exec $ns_client"
  server_run="ip netns exec $ns_server"
  cmp_receiver_addr=10.31.0.2
  client_addr=10.31.0.1
  wire_where="$ns_client $link_dev $ns_server $link_dev"
}

# link_down: stops the servers and the link, removes the namespaces.
link_down() {
  lb_stop_group "${receiver_pid:-}"
  lb_stop_group "${plain_pid:-}"
  lb_stop_group "${legacy_pid:-}"
  lb_stop_group "${rsync_pid:-}"
  receiver_pid=""
  plain_pid=""
  legacy_pid=""
  rsync_pid=""
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
    emu_pid=""
  fi
  local ns
  for ns in "$ns_client" "$ns_server" "$ns_loop"; do ip netns del "$ns" 2>/dev/null || true; done
}

# Bytes received so far by the devices of wire_where.
cmp_wire_bytes() {
  local -a w
  read -r -a w <<<"$wire_where"
  local total=0 i
  for ((i = 0; i < ${#w[@]}; i += 2)); do
    total=$((total + $(ip netns exec "${w[i]}" awk -v d="${w[i + 1]}" \
      '{sub(/^ +/, ""); split($0, f, /[: ]+/)} f[1] == d {print f[2]}' /proc/net/dev)))
  done
  echo "$total"
}

# ---- Servers ------------------------------------------------------------------

# The configuration of both hosts: the tree and the large file, each into a
# store of its own; TRANSPORT is the <config> attribute of the wire (none:
# TLS 1.3, the default).
config() {
  local comp=$1 stores=$2 transport=${3:-}
  printf "<config %s>" "$transport"
  printf "<link name='tree'><sender hname='%s'/><receiver hname='%s' storepath='%s/tree' strip='%s' password='bench-link' compression='%s' rowsize='%s'/></link>" \
    "$client_addr" "$cmp_receiver_addr" "$stores" "$dir" "$comp" "$rowsize"
  printf "<link name='big'><sender hname='%s'/><receiver hname='%s' storepath='%s/big' strip='%s' password='bench-link' compression='%s'/></link>" \
    "$client_addr" "$cmp_receiver_addr" "$stores" "$big" "$comp"
  printf "</config>\n"
}

# start_receiver HOSTS_PREFIX ENCRYPTION COMPRESSION PORT [TRANSPORT]: a
# receiver host and a sender host made afresh; prints the receiver's pid.
start_receiver() {
  local prefix=$1 enc=$2 comp=$3 port=$4 transport=${5:-} pid
  mkdir -p "$work/$prefix-store/tree" "$work/$prefix-store/big"
  lb_make_host "$work/$prefix-receiver" bench-shared "$(config "$comp" "$work/$prefix-store" "$transport")"
  lb_make_host "$work/$prefix-sender" bench-shared "$(config "$comp" "$work/$prefix-store" "$transport")"
  # shellcheck disable=SC2086
  setsid $server_run env QV_BASE_DIR="$work/$prefix-receiver" QV_DISTRIBUTION_PORT="$port" COMPUTERNAME="$cmp_receiver_addr" \
    QV_FORCE_ENCRYPTION="$enc" "$work/$prefix-receiver/bin/qv_receiver" -q </dev/null \
    >"$work/$prefix-receiver/receiver.out" 2>&1 &
  pid=$!
  lb_wait_for_line "$work/$prefix-receiver/logs/qv_receiver.log" 0 "listening on port $port\$" "$pid" 400 ||
    fail "qv_receiver did not start; see $work/$prefix-receiver/logs"
  echo "$pid"
}

start_servers() {
  receiver_pid=$(start_receiver qv Y 9 8888)
  plain_pid=""
  legacy_pid=""
  if [ "$1" = loopback ] && [ "$plain" = 1 ]; then plain_pid=$(start_receiver qvp N 0 8889 "transport='legacy'"); fi
  if [ "$legacy" = 1 ]; then legacy_pid=$(start_receiver qvl Y 9 8890 "transport='legacy'"); fi
  mkdir -p "$work/rsync-dest"
  rport=8730
  cat >"$work/rsyncd.conf" <<EOF
port = $rport
address = $cmp_receiver_addr
use chroot = false
pid file = $work/rsyncd.pid
log file = $work/rsyncd.log
[bench]
  path = $work/rsync-dest
  read only = false
  uid = 0
  gid = 0
EOF
  rm -f "$work/rsyncd.pid"
  # shellcheck disable=SC2086
  setsid $server_run rsync --daemon --no-detach --config="$work/rsyncd.conf" </dev/null >"$work/rsyncd.out" 2>&1 &
  rsync_pid=$!
  for _ in $(seq 100); do [ -s "$work/rsyncd.pid" ] && break; sleep 0.05; done
  [ -s "$work/rsyncd.pid" ] || fail "the rsync daemon did not start; see $work/rsyncd.out"
}

# ---- Tools --------------------------------------------------------------------
# A tool is qv (defaults: compression 9, TLS 1.3), qvl (the legacy wire:
# compression 9, AES-128-CBC), qvp (the legacy wire, compression and
# encryption off) or rsync-a / rsync-az. Its replica of the tree and of the
# large file:
tree_of() { case $1 in qv*) echo "$work/$1-store/tree" ;; *) echo "$work/rsync-dest/$1-tree" ;; esac; }
big_of() { case $1 in qv*) echo "$work/$1-store/big/file" ;; *) echo "$work/rsync-dest/$1-big/file" ;; esac; }

# rsync_push TOOL SRC NAME: SRC's content into NAME of the daemon's module.
rsync_push() {
  local flags=-a
  [ "$1" = rsync-az ] && flags=-az
  $cmp_client_run rsync "$flags" "$2/" "rsync://$cmp_receiver_addr:$rport/bench/$3/"
}

# qv_push TOOL LINK N LIST...: the lists by N senders at once. Each host
# knows itself by its address on the link (COMPUTERNAME), as the
# configuration names it.
qv_push() {
  local tool=$1
  shift
  if [ "$tool" = qvp ]; then
    COMPUTERNAME=$client_addr snd=$work/qvp-sender qport=8889 QV_FORCE_ENCRYPTION=N cmp_send_lists "$@"
  elif [ "$tool" = qvl ]; then
    COMPUTERNAME=$client_addr snd=$work/qvl-sender qport=8890 QV_FORCE_ENCRYPTION=Y cmp_send_lists "$@"
  else
    COMPUTERNAME=$client_addr snd=$work/qv-sender qport=8888 QV_FORCE_ENCRYPTION=Y cmp_send_lists "$@"
  fi
}

# The old version of the large file in place, with an old time.
big_reset() {
  mkdir -p "$(dirname "$1")"
  cp "$work/big.v1" "$1"
  touch -d '2000-01-01' "$1"
}

servers_of() { case $1 in qv) echo "$receiver_pid" ;; qvp) echo "$plain_pid" ;; qvl) echo "$legacy_pid" ;; *) echo "$rsync_pid" ;; esac; }

# measure CASE TOOL ROUND: one run of the case by the tool; prints
# cmp_measure's figures.
measure() {
  local case=$1 tool=$2 round=$3 setup="" run check label
  local tree big_copy
  tree=$(tree_of "$tool")
  big_copy=$(big_of "$tool")
  label="$link $case $tool"
  case $case in
    first | rerun)
      [ "$case" = first ] && setup="rm -rf '$tree'; mkdir -p '$tree'"
      if [[ $tool == qv* ]]; then
        # The directories' list first in the queue, then the files' lists.
        run="qv_push $tool tree $senders '$work/tree.dirs' '$work/tree'.part.[0-9][0-9][0-9]"
      else
        run="rsync_push $tool '$dir' $tool-tree"
      fi
      check="same_tree '$dir' '$tree' || fail '$label: the replica differs from $dir'"
      ;;
    big | delta)
      if [ "$case" = big ]; then
        setup="cp '$work/big.v1' '$big/file'; rm -f '$big_copy'"
      elif [[ $tool == qv* ]]; then
        # The old version as this system leaves it: written by its receiver
        # (a delta from whatever the replica held), so that the receiver
        # knows it as a user's replica is known.
        setup="cp '$work/big.v1' '$big/file'; qv_push $tool big 1 '$work/big.list'; cp '$work/big.v2' '$big/file'"
      else
        setup="cp '$work/big.v2' '$big/file'; big_reset '$big_copy'"
      fi
      if [[ $tool == qv* ]]; then run="qv_push $tool big 1 '$work/big.list'"; else run="rsync_push $tool '$big' $tool-big"; fi
      check="cmp -s '$big/file' '$big_copy' || fail '$label: the replica of the large file differs'"
      ;;
  esac
  cmp_measure "$label" "$setup" "$run" "$check" "$(servers_of "$tool")" "$round"
}

# ---- Cases --------------------------------------------------------------------

nl=$'\n'
nfiles=$(find "$dir" -type f ! -path '*|*' ! -path "*$nl*" | wc -l)
tree_bytes=$(find "$dir" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
[ "$nfiles" -gt 0 ] || fail "$dir holds no files"
big=$work/big-src
big_bytes=$((big_mb << 20))
mkdir -p "$big"
if has_case big || has_case delta; then cmp_make_big "$dir" "$big_bytes" "$work/big"; fi
cmp_make_lists "$dir" "$work/tree" "$rows"
# The directories go in one list ahead of the files' lists.
rowsize=$(wc -l <"$work/tree.dirs")
[ "$rowsize" -ge "$rows" ] || rowsize=$rows
printf '%s\n' "$big/file" >"$work/big.list"
say "tree $dir: $nfiles files, $(cmp_mb "$tree_bytes") MB; data in $work; $(nproc) cores"

# run_case CASE DATA_BYTES TOOLS...: every round runs each tool once, the
# first of the round turning; prints the case's row.
run_case() {
  local case=$1 bytes=$2 round t k n r
  shift 2
  local -a tools=("$@")
  n=${#tools[@]}
  declare -A best=()
  local loads=""
  for round in $(seq "$runs"); do
    for ((k = 0; k < n; k++)); do
      t=${tools[(k + round - 1) % n]}
      r=$(measure "$case" "$t" "$round")
      loads+=" $(cut -d' ' -f5 <<<"$r")"
      if [ -z "${best[$t]:-}" ] || awk -v a="${r%% *}" -v b="${best[$t]%% *}" 'BEGIN {exit !(a + 0 < b + 0)}'; then
        best[$t]=$r
      fi
    done
  done
  row "$case" "$bytes" "$loads" "${tools[@]}"
  for t in "${tools[@]}"; do printf '%s %s %s\n' "$case" "$t" "${best[$t]}" >>"$work/figures.$link_name"; done
  results+=("${rows_out[@]}")
}

# row CASE BYTES LOADS TOOLS...: the table rows of a case from `best`, one
# per tool of this system.
row() {
  local case=$1 bytes=$2 loads=$3 t rs
  shift 3
  local ta tz ba bz ca cz lo hi
  read -r ta ba ca _ <<<"${best[rsync-a]}"
  read -r tz bz cz _ <<<"${best[rsync-az]}"
  ca=$(awk -v a="$ca" -v b="$(cut -d' ' -f4 <<<"${best[rsync-a]}")" 'BEGIN {printf "%.1f+%.1f", a, b}')
  cz=$(awk -v a="$cz" -v b="$(cut -d' ' -f4 <<<"${best[rsync-az]}")" 'BEGIN {printf "%.1f+%.1f", a, b}')
  rs=$(awk -v a="$ta" -v b="$tz" 'BEGIN {print (a + 0 < b + 0) ? a : b}')
  local ra rz
  ra=$(read_of "${best[rsync-a]}")
  rz=$(read_of "${best[rsync-az]}")
  read -r lo hi < <(tr ' ' '\n' <<<"$loads" | awk 'NF {if (lo == "" || $1 < lo) lo = $1; if ($1 > hi) hi = $1} END {print lo, hi}')
  rows_out=()
  for t in "$@"; do
    [[ $t == qv* ]] || continue
    local tq bq cq sq name
    read -r tq bq cq sq _ <<<"${best[$t]}"
    name=$case
    [ "$t" = qvp ] && name="$case, plain"
    [ "$t" = qvl ] && name="$case, legacy"
    rows_out+=("$(printf '| %-16s | %7s MB | %8s s | %8s s | %8s s | %5s | %8s | %8s | %8s | %11s | %11s | %11s | %13s | %13s | %13s | %s-%s |' \
      "$name" "$(cmp_mb "$bytes")" "$tq" "$ta" "$tz" "$(awk -v a="$tq" -v b="$rs" 'BEGIN {printf "%.2f", a / b}')" \
      "$(cmp_mb "$bq")" "$(cmp_mb "$ba")" "$(cmp_mb "$bz")" \
      "$(awk -v a="$cq" -v b="$sq" 'BEGIN {printf "%.1f+%.1f", a, b}')" "$ca" "$cz" \
      "$(read_of "${best[$t]}")" "$ra" "$rz" "$lo" "$hi")")
    printf '%s\n' "${rows_out[-1]}" >&2
  done
}

# read_of FIGURES: the MB read by the client side + the serving side.
read_of() {
  local r
  read -r -a r <<<"$1"
  awk -v a="${r[5]:-0}" -v b="${r[6]:-0}" 'BEGIN {printf "%.0f+%.0f", a / 1e6, b / 1e6}'
}

header() {
  echo "| case             |       data |         qv |   rsync -a |  rsync -az | qv/rs | wire qv  | wire -a  | wire -az | CPU qv c+s  | CPU -a c+s  | CPU -az c+s | read qv c+s   | read -a c+s   | read -az c+s  | load |"
  echo "|------------------|------------|------------|------------|------------|-------|----------|----------|----------|-------------|-------------|-------------|---------------|---------------|---------------|------|"
}

tables=()
for link in $links; do
  link_name=${link//\//-}
  say "link $link"
  link_up "$link"
  start_servers "$link"
  tools=(qv)
  [ "$legacy" = 1 ] && tools+=(qvl)
  [ "$link" = loopback ] && [ "$plain" = 1 ] && tools+=(qvp)
  tools+=(rsync-a rsync-az)
  results=()
  rm -f "$work/figures.$link_name"
  if has_case first; then run_case first "$tree_bytes" "${tools[@]}"; fi
  if has_case rerun; then
    if ! has_case first; then
      say "copying the tree for the re-runs"
      for t in "${tools[@]}"; do measure first "$t" 0 >/dev/null; done
    fi
    run_case rerun "$tree_bytes" "${tools[@]}"
  fi
  if has_case big; then run_case big "$big_bytes" "${tools[@]}"; fi
  if has_case delta; then run_case delta "$big_bytes" "${tools[@]}"; fi
  link_down
  tables+=("$(
    echo
    echo "Link: $link. qv: defaults (compression 9, TLS 1.3)$([ "$legacy" = 1 ] && echo '; legacy: the legacy wire (compression 9, AES-128-CBC)')$([ "$link" = loopback ] && [ "$plain" = 1 ] && echo '; plain: the legacy wire, compression and encryption off');"
    echo "rsync: daemon, -a and -az. Best of $runs rounds, tools taking turns; $(nproc) cores. qv/rs: qv's time / the faster rsync's."
    echo "Wire: MB of IP packets received on either side. CPU: seconds, client side + serving side. Load: one-minute load average."
    echo "Read: MB read through read(2) by the client side + the serving side (files, pipes, and sockets read with read(2): rsync's, not qv's, which uses recv(2))."
    echo "Tree: $dir ($nfiles files, $(cmp_mb "$tree_bytes") MB); $senders senders of $rows rows for the tree."
    echo
    header
    printf '%s\n' "${results[@]}"
  )")
done
printf '%s\n' "${tables[@]}"
