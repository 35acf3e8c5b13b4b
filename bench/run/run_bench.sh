#!/usr/bin/env bash
# Whole runs of veltro-run against zar-sim, timed against the board's own
# pauses (Comm 50 x 300 ms, Pwr 50 x 300 ms: 30 s), over plain TCP, the
# gateway and an addressed pseudo-terminal line, with the default TCP
# time-out (5000 ms). Also veltro-run's peak memory during a run and its CPU
# time while it looks for a board that never announces itself (10 s).
#
#   bench/run/run_bench.sh [BUILD_DIR]      default build/release (a Release build)
#
# Prints one line per figure with its goal; exits 0 whatever the figures are.
# Everything runs on loopback and pseudo-terminals.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/release}
sim=${ZAR_SIM:-$build/sim/zar-sim}
run=${VELTRO_RUN:-$build/src/cli/veltro-run}
for p in "$sim" "$run"; do
    if [ ! -x "$p" ]; then
        echo "run_bench: $p is missing; build it first:" >&2
        echo "  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build $build --target zar-sim veltro-run" >&2
        exit 2
    fi
done
if [ ! -x /usr/bin/time ]; then
    echo "run_bench: /usr/bin/time (package time) is needed for memory and CPU figures" >&2
    exit 2
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

floor_ms=30000
board=5
# Commands of a healthy five-test run, each one write: the poll's RdError 1,
# Comm 10, Pwr 50, ADC/DAC 102, Bus 40, TTCrx 40.
writes=243
# On the addressed line every write waits 1 ms and then CharTime before its
# address frame; CharTime at 38400 baud, 8 data bits, parity, 1 stop bit is
# trunc(11 * 1000 / 38400) + 1 = 1 ms.
mandated_ms=$((writes * 2))

# Starts zar-sim with its arguments, in this shell so that cleanup can stop
# it, and waits for its first line (where to connect) in $work/NAME.sim.out.
start_sim() {
    local name=$1
    shift
    "$sim" "$@" >"$work/$name.sim.out" 2>"$work/$name.sim.err" &
    pids+=($!)
    for _ in $(seq 100); do
        if [ -s "$work/$name.sim.out" ]; then
            return 0
        fi
        sleep 0.05
    done
    echo "run_bench: zar-sim did not start" >&2
    exit 1
}
endpoint() { head -n 1 "$work/$1.sim.out"; }

# One timed full run; prints "wall_ms peak_kb exit_code".
timed_run() {
    local name=$1
    shift
    : >"$work/$name.ini"
    local start end code=0
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/$name.time" \
        "$run" --profile "$work/$name.ini" --quiet "$@" 2>"$work/$name.err" || code=$?
    end=$(date +%s%N)
    echo "$(((end - start) / 1000000)) $(tail -n 1 "$work/$name.time") $code"
}

ratio() { awk -v t="$1" -v f="$floor_ms" 'BEGIN { printf "%.3f", t / f }'; }
secs() { awk -v t="$1" 'BEGIN { printf "%.2f s", t / 1000 }'; }

echo "veltro-run whole runs against zar-sim (floor: the board's pauses, $(secs $floor_ms))"
peak_kb=0
for transport in tcp gateway serial; do
    case $transport in
        tcp)
            start_sim tcp --tcp 127.0.0.1:0
            ep=$(endpoint tcp)
            args=(--kind tcp --host 127.0.0.1 --port "${ep##*:}") ;;
        gateway)
            start_sim gateway --gateway 127.0.0.1:0
            ep=$(endpoint gateway)
            args=(--kind gateway --host 127.0.0.1 --port "${ep##*:}") ;;
        serial)
            start_sim serial --pty --address "$board"
            ep=$(endpoint serial)
            args=(--kind secondary --device "${ep##* }" --idccb "$board") ;;
    esac
    read -r wall kb code < <(timed_run "$transport" "${args[@]}")
    if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
    if [ "$code" -ne 0 ]; then
        echo "  $transport: the run failed with exit code $code:" >&2
        sed 's/^/    /' "$work/$transport.err" >&2
        continue
    fi
    if [ "$transport" = serial ]; then
        over=$((wall - floor_ms - mandated_ms))
        printf '  %-8s %9s  ratio %s  overhead beyond the pauses and the %d address-frame pauses (%s): %s (goal <= 0.60 s)\n' \
            "$transport" "$(secs "$wall")" "$(ratio "$wall")" "$writes" "$(secs $mandated_ms)" "$(secs $over)"
    else
        printf '  %-8s %9s  ratio %s  (goal <= 1.02)\n' "$transport" "$(secs "$wall")" "$(ratio "$wall")"
    fi
done
awk -v kb="$peak_kb" 'BEGIN { printf "  peak resident memory of veltro-run: %.1f MB (goal <= 20 MB)\n", kb / 1024 }'

# A peer that accepts and never says a word: veltro-run looks for the board
# for 10 s and gives up (exit 2).
python3 - "$work/quiet.port" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
c, _ = s.accept()
time.sleep(30)
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$work/quiet.port" ] && break; sleep 0.05; done
: >"$work/idle.ini"
/usr/bin/time -f '%U %S %e' -o "$work/idle.time" \
    "$run" --profile "$work/idle.ini" --quiet --kind tcp --host 127.0.0.1 \
    --port "$(cat "$work/quiet.port")" --wait 10 2>/dev/null || true
# time adds a "Command exited with non-zero status" line first.
read -r user sys elapsed < <(tail -n 1 "$work/idle.time")
awk -v u="$user" -v s="$sys" -v e="$elapsed" 'BEGIN {
    printf "  CPU while looking for a board for %.1f s: %.2f s = %.2f %% of one core (goal <= 1 %%)\n",
        e, u + s, 100 * (u + s) / e }'
