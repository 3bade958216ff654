#!/usr/bin/env bash
# Faults survived at full volume: 50 players join one host through one relay
# at once and each echoes 4 MiB of random bytes (checked by SHA-256); the
# relay is killed with SIGKILL in the middle of traffic and started again on
# the same port; the daemons must reconnect, list the game again, take 50
# new players and end with the threads and descriptors they had before.
# Prints the figures; exits with 1 when a check failed.
# Environment: PLAYERS (50), MIB (4), PATIENCE (120 seconds per wait),
# INFLIGHT (64 KiB that each player keeps on the way at most).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$("$root/scripts/build")
exec "$dir/bench/fault_bench" -bin "$dir/velloquin" -players "${PLAYERS:-50}" \
  -mib "${MIB:-4}" -patience "${PATIENCE:-120}" -inflight "${INFLIGHT:-64}"
