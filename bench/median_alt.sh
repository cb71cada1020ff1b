# Sourced by the benchmarks: median_alt CMD... runs each command (a string, eval'd through the
# caller's own `measure`, which prints "seconds peak_kib") RUNS times (default 3), the commands
# taking turns, and prints the median line of each command in order.
median_alt() {
    local n=$# i k runs=${RUNS:-3}
    local -a out
    for ((k = 0; k < runs; k++)); do
        i=0
        for cmd in "$@"; do out[$((i * runs + k))]=$(eval "measure $cmd"); i=$((i + 1)); done
    done
    for ((i = 0; i < n; i++)); do
        for ((k = 0; k < runs; k++)); do echo "${out[$((i * runs + k))]}"; done | sort -n | sed -n "$(((runs + 1) / 2))p"
    done
}
