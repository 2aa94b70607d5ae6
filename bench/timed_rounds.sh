# Shared by bench/compare_decode.sh and bench/compare_write.sh; sourced, not run.
# Runs every command of the array `commands` once a round, the commands of a round one
# after the other, so that a busy machine slows all of them alike, and appends
# "INDEX NANOSECONDS" lines to "$work/times".

# Runs `rounds` rounds of `commands`; stops the script at the first command that fails.
run_rounds() {
    local rounds="$1" round i start
    for ((round = 1; round <= rounds; round++)); do
        for i in "${!commands[@]}"; do
            start=$(date +%s%N)
            bash -c "${commands[$i]}" >/dev/null || { echo "failed: ${commands[$i]}" >&2; exit 1; }
            echo "$i $(($(date +%s%N) - start))" >>"$work/times"
        done
    done
}

# The median of the times of command `$1`, in nanoseconds.
median() {
    awk -v i="$1" '$1 == i { print $2 }' "$work/times" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'
}
