#!/bin/bash
# Serves mixed chat requests to the built server over a GGUF file on the
# llama.cpp engine and prints the server's resident memory and thread count
# (from /proc) after a warm-up and at the end, and whether every repeat of
# one greedy prompt got the first reply.
#
#   bench/llama/served_footprint.sh [build dir] [model.gguf] [requests] [port]
#
# Without a model file the tiny llama fixture is written and served.
set -euo pipefail
BUILD=${1:-build}
MODEL=${2:-}
REQUESTS=${3:-1000}
PORT=${4:-18931}
WARMUP=50
WORK=$(mktemp -d)
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT
if [ -z "$MODEL" ]; then
    MODEL="$WORK/tiny.gguf"
    "$BUILD/tests/fixtures/vantor-fixture" tiny-llama-gguf "$MODEL" >/dev/null
fi
"$BUILD/src/entry/vantor" --model "$MODEL" --engine llama --serve --port "$PORT" >"$WORK/server.log" 2>&1 &
PID=$!
for _ in $(seq 100); do curl -sf "localhost:$PORT/health" >/dev/null && break; sleep 0.2; done

footprint() {
    local rss threads
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$PID/status")
    threads=$(awk '/^Threads/ {print $2}' "/proc/$PID/status")
    printf '%-14s rss %8.1f MB  threads %4d\n' "$1" "$(echo "$rss / 1024" | bc -l)" "$threads"
}

# Request i: every third one the repeated greedy prompt (long enough for
# attention to be split over threads), the others one of 40 prompts of
# growing length, greedy or sampled, short or long replies.
REPEATED="Tell me about the weather in the mountains. $(printf 'snow rain wind sun %.0s' $(seq 30))"
ask() {
    local i=$1 text temp max
    if [ $((i % 3)) = 0 ]; then
        text=$REPEATED; temp=0; max=32
    else
        text="Prompt $((i % 40)): $(printf 'word%.0s ' $(seq $((i % 40 * 8))))"; temp=$(( i % 2 ))
        max=$(( 8 + i % 5 * 12 ))
    fi
    curl -s "localhost:$PORT/v1/chat/completions" \
        -d "{\"messages\":[{\"role\":\"user\",\"content\":\"$text\"}],\"max_tokens\":$max,\"temperature\":$temp,\"seed\":$i}"
}

footprint "after load"
cold="" differ=0 repeats=0
for i in $(seq 0 $((REQUESTS - 1))); do
    reply=$(ask "$i")
    if [ $((i % 3)) = 0 ]; then
        content=$(echo "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["choices"][0]["message"]["content"])')
        if [ -z "$cold" ]; then cold=$content; else repeats=$((repeats + 1)); [ "$content" = "$cold" ] || differ=$((differ + 1)); fi
    fi
    [ "$i" = $((WARMUP - 1)) ] && footprint "after warm-up"
done
footprint "after $REQUESTS"
echo "repeated greedy prompt: $repeats repeats, $differ differ from the cold reply"
