#!/usr/bin/env bash
# Attacks on a public relay and what they do to a newcomer: each attack runs
# against "velloquin relay" as built from an earlier commit ("before", the
# old rules) and from this tree ("after"), each relay started afresh, and
# relay_attacks (bench/relay_attacks.cpp) reports the newcomer's fate. Runs
# in a network namespace of its own (unshare -n, as root) whose loopback
# gives every 127.0.0.<n> as a source address, so that one machine can
# attack from 64 addresses; nothing leaves the namespace.
#   unheaded   30 silent connections from each of 64 addresses
#   joins      64 data connections from one address to one game
#   passwords  2,000 wrong passwords from one address
#   games      50 hosts in one channel
#   typo       a channel named with a mistyped password
#   exit       a relay that cannot start serving (its descriptors used up)
#   line       hosts from one address fill a channel's list line
#   crowd      CROWD (19,100) watchers from one address; the relay runs with
#              an open-file limit of CROWD_LIMIT (19,000)
#   silent     1,000 hosts from one address that send no record
#   threads    THREAD_HOSTS (400) hosts from one address that send the empty
#              record; the relay runs as a user of its own (THREAD_UID,
#              64999) with THREAD_LIMIT (1,024) tasks (ulimit -u)
#   publish    40 hosts from one address announcing 5 KB records, 20 watchers
# Environment: ATTACKS (all of the above), VARIANTS ("before after"), BEFORE
# (the commit built as "before": main), JOBS (2, for building "before"),
# TYPO_WAIT_MS (3000; "after" runs with -channel-idle 2s), CROWD,
# CROWD_LIMIT, THREAD_HOSTS, THREAD_UID, THREAD_LIMIT.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
attacks=${ATTACKS:-"unheaded joins passwords games typo exit line crowd silent threads publish"}
variants=${VARIANTS:-"before after"}
before=${BEFORE:-main}
typo_wait=${TYPO_WAIT_MS:-3000}
crowd=${CROWD:-19100}
crowd_limit=${CROWD_LIMIT:-19000}
thread_hosts=${THREAD_HOSTS:-400}
thread_uid=${THREAD_UID:-64999}
thread_limit=${THREAD_LIMIT:-1024}

if [ "${1:-}" != --in-namespace ]; then
  dir=$("$root/scripts/build" velloquin relay_attacks)
  bin_before=
  commit=
  if [[ " $variants " == *" before "* ]]; then
    . "$root/bench/before.sh"
    build_before "$root" "$before" "${JOBS:-2}"
    bin_before=$before_bin
    commit=$before_commit
  fi
  exec unshare -n "$0" --in-namespace "$dir" "$bin_before" "$commit"
fi

dir=$2
bin_before=$3
commit=$4
bin_after="$dir/velloquin"
attack_bin="$dir/bench/relay_attacks"
ip link set lo up
# Without the kernel's preferred source, a connection to 127.0.0.<n> comes
# from 127.0.0.<n>.
ip route replace local 127.0.0.0/8 dev lo table local
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d "$dir/relay_attacks.XXXXXX")
relay_pid=
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

declare -A cell
for a in $attacks; do
  for v in $variants; do
    bin=$bin_after
    [ "$v" = before ] && bin=$bin_before
    echo "== $v: $a" >&2
    log="$work/relay.log"
    if [ "$a" = exit ]; then
      set +e
      (ulimit -n 5; exec "$bin" relay -listen 127.0.0.1:0) 2>"$log"
      status=$?
      set -e
      cell[$a,$v]="status $status after: $(tail -1 "$log" | cut -d' ' -f2-)"
      continue
    fi
    extra=()
    [ "$a" = typo ] && [ "$v" = after ] && extra=(-channel-idle 2s)
    files=$(ulimit -Hn)
    [ "$a" = crowd ] && files=$crowd_limit
    run=()
    tasks=$(ulimit -u)
    if [ "$a" = threads ]; then
      # The limit on tasks counts the user's processes and threads, and
      # holds for a user other than root: one that nothing else runs as.
      run=(setpriv --reuid="$thread_uid" --regid="$thread_uid" --clear-groups --)
      tasks=$thread_limit
    fi
    (ulimit -n "$files"; ulimit -u "$tasks"; exec "${run[@]}" "$bin" relay -listen 0.0.0.0:0 "${extra[@]}") 2>"$log" &
    relay_pid=$!
    port=
    for _ in $(seq 100); do
      port=$(sed -n 's/.*relay listening on .*:\([0-9]*\)$/\1/p' "$log")
      [ -n "$port" ] && break
      sleep 0.1
    done
    [ -n "$port" ] || { echo "relay did not start:" >&2; cat "$log" >&2; exit 1; }
    out=$("$attack_bin" -port "$port" -attack "$a" -wait-ms "$typo_wait" -crowd "$crowd" \
      -hosts "$thread_hosts" \
      -pid "$relay_pid" -clktck "$(getconf CLK_TCK)" 2>&1) ||
      out="relay_attacks failed: $out"
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=
    [ "$a" = passwords ] && out="$out; relay log: $(wc -l <"$log") lines"
    if [ "$a" = threads ]; then
      # The relay's last line counts its refusals by reason.
      out="$out; relay log: $(grep -c 'accept: ' "$log" || true) \"accept:\" lines, $(sed -n 's/^.*relay stopping.* \(none refused\|[0-9]* refused ([^)]*)\).*$/\1/p' "$log")"
    fi
    cell[$a,$v]=$out
  done
done

echo
echo "Attacks on the relay, $(nproc) cores; before: ${commit:-none} (old rules), after: this tree"
echo
echo "| attack | before (old rules) | after (new rules) |"
echo "|---|---|---|"
declare -A title=(
  [unheaded]="30 silent connections from each of 64 addresses"
  [joins]="64 data connections from one address to one game"
  [passwords]="2,000 wrong passwords from one address"
  [games]="50 hosts in one channel"
  [typo]="a channel named with a mistyped password, then left"
  [exit]="the relay cannot serve (descriptors used up)"
  [line]="50 hosts from one address with 6 KB records fill a channel's list line"
  [crowd]="$crowd watchers from one address (the relay's open-file limit $crowd_limit)"
  [silent]="1,000 hosts from one address that send no record"
  [threads]="$thread_hosts hosts from one address that send the empty record (the relay allowed $thread_limit tasks)"
  [publish]="40 hosts from one address in one channel, a 5 KB record each once a second (20 watchers)"
)
for a in $attacks; do
  echo "| ${title[$a]} | ${cell[$a,before]:-} | ${cell[$a,after]:-} |"
done
