#!/usr/bin/env bash
# Relay capacity: runs "velloquin relay" on loopback and drives it with
# relay_load, then prints two tables.
#   idle            only one joined pair
#   (a) channels    100 channels x (5 hosts + 100 watchers) = 10,500 connections
#   (b) busy        1 channel x (50 hosts + 1,000 watchers)
# Hosts announce every 2 s over the real multiplexer; every watcher reads
# every list. Environment: WARMUP_MS (5000), DURATION_MS (20000),
# PAIR_MIB (64), SCENARIOS (e.g. "a b" to skip the idle run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$("$root/scripts/build")
relay_bin="$dir/velloquin"
load_bin="$dir/bench/relay_load"
warmup=${WARMUP_MS:-5000}
duration=${DURATION_MS:-20000}
pair=${PAIR_MIB:-64}
scenarios=${SCENARIOS:-"idle a b"}
clk=$(getconf CLK_TCK)
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
relay_pid=
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# run LABEL LOAD-OPTIONS...: a fresh relay for each scenario.
run() {
  local label=$1
  shift
  local log="$work/relay.log"
  "$relay_bin" relay -listen 127.0.0.1:0 2>"$log" &
  relay_pid=$!
  local addr=
  for _ in $(seq 100); do
    addr=$(sed -n 's/.*relay listening on \(.*\)$/\1/p' "$log")
    [ -n "$addr" ] && break
    sleep 0.1
  done
  [ -n "$addr" ] || { echo "relay did not start:" >&2; cat "$log" >&2; exit 1; }
  echo "== $label" >&2
  "$load_bin" -relay "$addr" -pid "$relay_pid" -clktck "$clk" -label "$label" \
    -warmup-ms "$warmup" -duration-ms "$duration" -pair-mib "$pair" "$@" >>"$work/rows"
  kill "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=
  if grep -q "accept: " "$log"; then grep "accept: " "$log" | head -3 >&2; fi
}

for s in $scenarios; do
  case $s in
    idle) run "idle relay" -channels 0 ;;
    a) run "(a) 100 channels x (5 hosts + 100 watchers)" -channels 100 -hosts 5 -watchers 100 ;;
    b) run "(b) 1 channel x (50 hosts + 1000 watchers)" -channels 1 -hosts 50 -watchers 1000 ;;
    *) echo "unknown scenario $s" >&2; exit 2 ;;
  esac
done

echo
echo "Relay capacity, $(nproc) cores, measured over ${duration} ms after ${warmup} ms of warm-up"
echo
echo "| scenario | connections | relay threads | relay memory (RSS) | relay CPU | load generator CPU | publications/s | latency p50 | p99 | max | missed lists in the window | missed lists in warm-up, pair and wind-down | errors |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
sed -n 's/^load //p' "$work/rows"
echo
echo "One joined pair through the relay (${pair} MiB each way; 64-byte round trips), measured while the scenario's load runs"
echo
echo "| during | player to host | host to player | round trip p50 | p99 |"
echo "|---|---|---|---|---|"
sed -n 's/^pair //p' "$work/rows"
