# Counting helpers shared by the benchmark scripts (sourced, not run).
#
# proc_counts PID... prints "cpu_ticks context_switches": the user and system
# time of the processes (every thread included) in clock ticks, and the
# voluntary and involuntary context switches summed over their threads.
proc_counts() {
  local ticks=0 switches=0 p t c
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    # Fields after the command name in parentheses: utime and stime are 12 and 13.
    t="$(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')"
    c="$(cat /proc/"$p"/task/*/status 2> /dev/null | awk '/ctxt_switches/{s += $2} END{print s + 0}')"
    ticks=$((ticks + t))
    switches=$((switches + c))
  done
  echo "$ticks $switches"
}

# sample_counts DELAY SECONDS OUT PID... takes proc_counts after DELAY seconds and
# again SECONDS later, writing "ticks0 switches0 ticks1 switches1" to OUT. Run it
# in the background beside a load whose measured part starts after DELAY.
sample_counts() {
  local delay="$1" length="$2" out="$3"
  shift 3
  sleep "$delay"
  local before
  before="$(proc_counts "$@")"
  sleep "$length"
  echo "$before $(proc_counts "$@")" > "$out"
}

# per_message OUT SECONDS RATE prints "cpu_us_per_message switches_per_message"
# from a sample_counts file, for RATE messages a second over SECONDS.
per_message() {
  local tck
  tck="$(getconf CLK_TCK)"
  awk -v s="$2" -v r="$3" -v tck="$tck" '{
    n = s * r
    if (n <= 0) { print "n/a n/a"; exit }
    printf "%.1f %.2f\n", ($3 - $1) * 1e6 / tck / n, ($4 - $2) / n
  }' "$1"
}

load_average() { cut -d' ' -f1 /proc/loadavg; }
