#!/usr/bin/env bash
# Relay capacity, before and after: runs "velloquin relay" on loopback as
# built from an earlier commit ("before") and from this tree ("after", and
# "encrypted": the same relay with a key, every connection of the load
# encrypted), one after the other in the same run, drives each with
# relay_load and prints the tables.
#   held   HELD (19,500) idle watchers in 100 channels, held for HOLD_MS
#   held-sources  the same, each watcher from a source of its own
#   a      100 channels x (5 hosts + 100 watchers) = 10,500 connections
#   b      1 channel x (50 hosts + 1,000 watchers)
#   idle   only one joined pair
# Hosts announce every 2 s over the real multiplexer; every watcher reads
# every list. Each host comes from a source address of its own, as the
# players of a busy channel do (the relay paces publications per source):
# the script runs in a network namespace of its own (unshare -n, as root)
# whose loopback answers from the address dialled, the relay listens on
# 0.0.0.0 and host i dials 127.0.<1 + i/200>.<10 + i%200>; HOST_SOURCES=0
# runs everything from 127.0.0.1 instead, outside a namespace.
# Environment: SCENARIOS ("held a"), VARIANTS ("before after"),
# BEFORE (the commit built as "before", b655952: the relay with a thread
# per connection), HELD (19500), HELD_BEFORE (10000: "before" runs two
# threads per watcher, and every thread takes a process id from a space the
# whole machine shares, 32,768 by default, so "before" gets fewer
# watchers), HOLD_MS (10000), WARMUP_MS (5000),
# DURATION_MS (20000), PAIR_MIB (64), JOBS (2, for building "before").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host_sources=${HOST_SOURCES:-1}
if [ "${1:-}" = --in-namespace ]; then
  dir=$2
else
  dir=$("$root/scripts/build" velloquin relay_load)
fi
load_bin="$dir/bench/relay_load"
warmup=${WARMUP_MS:-5000}
duration=${DURATION_MS:-20000}
hold=${HOLD_MS:-10000}
held=${HELD:-19500}
held_before=${HELD_BEFORE:-10000}
[ "$held_before" -gt "$held" ] && held_before=$held
pair=${PAIR_MIB:-64}
scenarios=${SCENARIOS:-"held a"}
variants=${VARIANTS:-"before after encrypted"}
before=${BEFORE:-b655952}
clk=$(getconf CLK_TCK)
ulimit -n "$(ulimit -Hn)"

# The "before" relay: the commit's sources, built once with the same flags
# as scripts/build into build-before/<commit>.
relay_bin_after="$dir/velloquin"
relay_bin_before=
if [[ " $variants " == *" before "* ]]; then
  . "$root/bench/before.sh"
  build_before "$root" "$before" "${JOBS:-2}"
  relay_bin_before=$before_bin
fi
listen=127.0.0.1:0
sources=()
if [ "$host_sources" = 1 ]; then
  if [ "${1:-}" != --in-namespace ]; then
    exec unshare -n "$0" --in-namespace "$dir"
  fi
  ip link set lo up
  # Without the kernel's preferred source, a connection to 127.0.<n>.<m>
  # comes from 127.0.<n>.<m>.
  ip route replace local 127.0.0.0/8 dev lo table local
  listen=0.0.0.0:0
  sources=(-host-sources)
fi

work=$(mktemp -d "$dir/relay_capacity.XXXXXX")
relay_pid=
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# run VARIANT LABEL LOAD-OPTIONS...: a fresh relay for each scenario.
run() {
  local variant=$1 label=$2
  shift 2
  local bin=$relay_bin_after
  [ "$variant" = before ] && bin=$relay_bin_before
  local key=()
  # With a key the start line names host:port#KEY, which makes every
  # connection of relay_load encrypted.
  [ "$variant" = encrypted ] && key=(-key "$work/relay.key")
  local log="$work/relay.log"
  "$bin" relay -listen "$listen" "${key[@]}" 2>"$log" &
  relay_pid=$!
  local addr=
  for _ in $(seq 100); do
    addr=$(sed -n 's/.*relay listening on \(0\.0\.0\.0\)\?\(.*\)$/\2/p' "$log")
    [ -n "$addr" ] && break
    sleep 0.1
  done
  # Listening on all addresses: watchers dial 127.0.0.1.
  [[ "$addr" == :* ]] && addr=127.0.0.1$addr
  [ -n "$addr" ] || { echo "relay did not start:" >&2; cat "$log" >&2; exit 1; }
  echo "== $variant: $label" >&2
  "$load_bin" -relay "$addr" -pid "$relay_pid" -clktck "$clk" -label "$variant | $label" \
    -warmup-ms "$warmup" -duration-ms "$duration" -pair-mib "$pair" "${sources[@]}" "$@" >>"$work/rows" ||
    echo "relay_load failed ($variant, $label)" >&2
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=
  if grep -q "accept: " "$log"; then grep "accept: " "$log" | head -3 >&2; fi
}

for s in $scenarios; do
  for v in $variants; do
    case $s in
      idle) run "$v" "idle relay" -channels 0 ;;
      held | held-sources)
        n=$held
        [ "$v" = before ] && n=$held_before
        label="$n idle watchers in 100 channels"
        more=()
        if [ "$s" = held-sources ]; then
          [ "$host_sources" = 1 ] || { echo "held-sources needs HOST_SOURCES=1" >&2; exit 2; }
          label="$label, each from a source of its own"
          more=(-watcher-sources)
        fi
        run "$v" "$label" -held -channels 100 -hosts 0 \
          -watchers $((n / 100)) -duration-ms "$hold" "${more[@]}" ;;
      a) run "$v" "(a) 100 channels x (5 hosts + 100 watchers)" -channels 100 -hosts 5 -watchers 100 ;;
      b) run "$v" "(b) 1 channel x (50 hosts + 1000 watchers)" -channels 1 -hosts 50 -watchers 1000 ;;
      *) echo "unknown scenario $s" >&2; exit 2 ;;
    esac
  done
done

echo
hosts_from="every host from a source of its own"
[ "$host_sources" = 1 ] || hosts_from="every connection from 127.0.0.1"
echo "Relay capacity, $(nproc) cores, open-file limit $(ulimit -n), $hosts_from; before: $before, after: this tree"
if grep -q '^held ' "$work/rows"; then
  echo
  echo "Idle watchers held for ${hold} ms (RSS per watcher: the relay's growth over its idle RSS, per watcher held)"
  echo
  echo "| relay | scenario | watchers | held | refused | dropped | relay threads | relay memory (RSS) | RSS per watcher | relay CPU |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  sed -n 's/^held //p' "$work/rows"
fi
if grep -q '^load ' "$work/rows"; then
  echo
  echo "Publications, measured over ${duration} ms after ${warmup} ms of warm-up"
  echo
  echo "| relay | scenario | connections | relay threads | relay memory (RSS) | relay CPU | load generator CPU | publications/s | latency p50 | p99 | max | missed lists in the window | missed lists in warm-up, pair and wind-down | errors |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  sed -n 's/^load //p' "$work/rows"
fi
if grep -q '^pair ' "$work/rows"; then
  echo
  echo "One joined pair through the relay (${pair} MiB each way; 64-byte round trips), measured while the scenario's load runs"
  echo
  echo "| relay | during | player to host | host to player | round trip p50 | p99 |"
  echo "|---|---|---|---|---|---|"
  sed -n 's/^pair //p' "$work/rows"
fi
