# shellcheck shell=bash
# Shell functions the engine benchmarks share (engine_files.sh,
# monitor_latency.sh, engine_fanout.sh, engine_backlog.sh): the machine's
# state beside each figure, trees of small text files, hosts with one link
# to any number of receivers, CPU time and memory of a process and what it
# started, and the figure lines. Sourced after scripts/loopback_hosts.sh and
# bench/compare_lib.sh from the top of the source tree.

# The machine beside each figure: cores and load average.
eng_machine() { printf 'nproc %s, load %s' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"; }

# eng_note TEXT: a progress line with the time of day and the load.
eng_note() { say "$(date +%T) [$(eng_machine)] $*"; }

# eng_setup: installs what is missing and builds (unless QV_BENCH_BIN names
# another build's programs); makes `work` (QV_BENCH_DIR, else a new
# directory in /tmp removed at the end).
eng_setup() {
  scripts/setup.sh bench
  [ -n "${QV_BENCH_BIN:-}" ] || lb_build_release
  LB_PROGRAMS+=(qvfsmonitor qvpause qvresume qvstat)
  if [ -z "${QV_BENCH_BIN:-}" ]; then
    cmake --build build-release -j "$(nproc)" --target qvfsmonitor qvpause qvresume qvstat >/dev/null
  fi
  work=${QV_BENCH_DIR:-$(mktemp -d /tmp/qvbench.XXXXXX)}
  mkdir -p "$work"
  work=$(cd "$work" && pwd -P)
  eng_receivers=()
  rsync_pid=""
}

eng_cleanup() {
  local p
  lb_stop_engine "${eng_snd:-}"
  for p in "${eng_receivers[@]}"; do lb_stop_group "$p"; done
  lb_stop_group "${eng_monitor:-}"
  lb_stop_group "$rsync_pid"
  [ -n "${QV_BENCH_DIR:-}" ] || rm -rf "$work"
}

# eng_make_tree DIR N PER_DIR [SEED]: N text files of 1 to 40 lines (about
# 50 bytes to 2.5 KiB) in directories of PER_DIR.
eng_make_tree() {
  mkdir -p "$1"
  python3 - "$1" "$2" "$3" "${4:-0}" <<'EOF'
import os, sys
src, n, per, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
words = "the quick brown fox jumps over the lazy dog while engines journal rows".split()
for i in range(n):
    d = os.path.join(src, "dir%04d" % (i // per))
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    lines = 1 + (i + seed) % 40
    with open(os.path.join(d, "note%06d.txt" % i), "w") as f:
        for k in range(lines):
            f.write("%d %s\n" % (k, " ".join(words[(i + k + j + seed) % len(words)] for j in range(8))))
EOF
}

# ---- Hosts -------------------------------------------------------------------

# eng_receiver_xml NAME STORE STRIP WORKERS ROWSIZE [ATTRS]: one receiver
# element of the benchmark's link.
eng_receiver_xml() {
  printf "<receiver hname='%s' storepath='%s' strip='%s' password='bench-link' workers='%s' rowsize='%s' %s/>" \
    "$1" "$2" "$3" "$4" "$5" "${6:-}"
}

# eng_start_receiver DIR XML_CONFIG: a receiver host in DIR on a free port;
# its pid is added to eng_receivers. Sets LB_PORT and LB_PID.
eng_start_receiver() {
  lb_make_host "$1" bench-shared "$2"
  lb_start_receiver "$1" || fail "qv_receiver did not start (see $1/logs)"
  eng_receivers+=("$LB_PID")
}

# eng_start_engine DIR XML_CONFIG: the sender host in DIR and its engine.
# Sets eng_snd, LB_CONTROL_PORT and LB_ENGINE_PID.
eng_start_engine() {
  eng_snd=$1
  lb_make_host "$1" bench-shared "$2"
  lb_start_engine "$1" || fail "qvdist did not start (see $1/logs)"
}

# eng_wait_rows DIR LINK TABLE JOBID EVERY: waits until none of the job's
# rows is left in the table and its last run has finished, with a progress
# line every EVERY seconds.
eng_wait_job() {
  local dir=$1 link=$2 table=$3 jobid=$4 every=${5:-2} left fin sent start next now
  local -a q=(sqlite3 -cmd ".timeout 5000")
  start=$(lb_now)
  next=$every
  while :; do
    left=$("${q[@]}" "$dir/data/${link}_db" "select count(*) from \"$table\" where jobid = $jobid;")
    IFS='|' read -r sent fin < <("${q[@]}" "$dir/data/statdb" \
      "select ifnull(sum(nsuccess),0), ifnull(max(finished),0) from fstatus where jobid = $jobid;")
    [ "$left" = "0" ] && [ "$fin" = "1" ] && return 0
    now=$(lb_elapsed "$start" "$(lb_now)")
    if awk -v a="$now" -v b="$next" 'BEGIN {exit !(a >= b)}'; then
      printf '  %8s s  %7s files sent  %7s rows left\n' "$now" "$sent" "$left" >&2
      next=$(awk -v a="$now" -v e="$every" 'BEGIN {print a + e}')
    fi
    sleep 0.05
  done
}

# ---- CPU time and memory -------------------------------------------------------

# eng_ticks PID: clock ticks of user and system time of PID and of every
# process it started, those still running and those it has waited for.
eng_ticks() {
  local pid=$1 total=0 kid fields
  [ -r "/proc/$pid/stat" ] || { echo 0; return; }
  fields=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || { echo 0; return; }
  total=$(awk '{print $12 + $13 + $14 + $15}' <<<"$fields")
  for kid in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    total=$((total + $(eng_ticks "$kid")))
  done
  echo "$total"
}

# eng_own_ticks PID: user and system time of PID itself (its threads).
eng_own_ticks() {
  [ -r "/proc/$1/stat" ] || { echo 0; return; }
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}

# eng_us_per TICKS FILES: microseconds of CPU per file.
eng_us_per() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.0f", t / hz * 1e6 / n}'; }

# eng_mem PID: resident and peak resident memory of PID in MB ("rss peak").
eng_mem() {
  awk '/^VmRSS/ {r = $2} /^VmHWM/ {h = $2} END {printf "%.0f %.0f", r / 1024, h / 1024}' "/proc/$1/status"
}

# ---- rsync ---------------------------------------------------------------------

# eng_rsync SRC DEST_NAME: one rsync -a of SRC into DEST_NAME of the daemon's
# module (cmp_start_rsyncd); prints "seconds cpu_ticks" (client and daemon).
eng_rsync() {
  local t0 t1 c0 c1 d0 d1 me=$BASHPID
  c0=$(cmp_ticks_children "$me")
  d0=$(eng_ticks "$rsync_pid")
  t0=$(lb_now)
  rsync_to "$1" "$2"
  t1=$(lb_now)
  cmp_settle "$rsync_pid"
  c1=$(cmp_ticks_children "$me")
  d1=$(eng_ticks "$rsync_pid")
  echo "$(lb_elapsed "$t0" "$t1") $((c1 - c0 + d1 - d0))"
}

eng_rate() { awk -v n="$1" -v s="$2" 'BEGIN {if (s + 0 > 0) printf "%.0f", n / s; else print "-"}'; }
eng_ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b + 0 > 0) printf "%.2f", a / b; else print "-"}'; }
