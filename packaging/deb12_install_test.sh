#!/usr/bin/env bash
# The Debian package installed the way an operator installs it, on a fresh
# Debian 12 made by debootstrap in a folder and thrown away afterwards:
# apt install ./velloquin_<version>_amd64.deb pulls in its dependencies;
# velloquin then runs from the PATH, the relay answers on loopback, the unit
# lies where systemd looks and is not enabled; a purge leaves nothing of the
# package behind. Where systemd-nspawn is at hand (Debian's
# systemd-container), the system is also booted with systemd and a network
# of its own, the unit enabled: the relay then runs as the service in its
# sandbox, answers a watcher, logs to the journal without time prefixes, and
# systemd rates the unit; with the README's drop-in it serves encrypted
# connections with a key kept in its state folder across restarts; and
# systemctl stop ends it cleanly (its last line, status 0). Needs root and
# the Debian archive; run on demand
# (not in the test suite, it takes a minute or two):
#   packaging/deb12_install_test.sh dist/velloquin_0.1.0_amd64.deb [base]
# With a base folder, the fresh system is made there once (debootstrap
# --variant=minbase bookworm) and copied for every run.
set -euo pipefail
deb=$(realpath "$1")
base=${2:-}
[ "$(id -u)" -eq 0 ] || { echo "deb12_install_test: needs root (debootstrap, chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "deb12_install_test: needs debootstrap" >&2; exit 2; }
mirror=${MIRROR:-http://deb.debian.org/debian}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root="$tmp/root"
if [ -n "$base" ]; then
  if [ ! -x "$base/usr/bin/apt-get" ]; then
    debootstrap --variant=minbase bookworm "$base" "$mirror" >&2
  fi
  cp -a "$base" "$root"
else
  debootstrap --variant=minbase bookworm "$root" "$mirror" >&2
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
name=$(basename "$deb")

# In a mount namespace of its own, so that /proc leaves with it.
unshare -m --propagation private bash -s "$root" "$name" <<'EOF' || fail "see above"
set -euo pipefail
root=$1
name=$2
mount -t proc proc "$root/proc"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
in_root apt-get update >&2
in_root apt-get install -y --no-install-recommends "/tmp/$name" >&2
out=$(in_root sh -c 'velloquin version')
echo "installed: $out" >&2
[[ "$out" =~ ^velloquin\ [0-9]+\.[0-9]+\.[0-9]+ ]] || fail "velloquin version printed: $out"
[ -f "$root/usr/lib/systemd/system/velloquin-relay.service" ] || fail "no unit"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/velloquin-relay.service" ] ||
  fail "the unit was enabled on install"
# The installed relay on a loopback port of the system's choosing.
in_root velloquin relay -listen 127.0.0.1:0 2>"$root/tmp/relay.log" &
relay=$!
for _ in $(seq 50); do grep -q 'relay listening on 127.0.0.1:' "$root/tmp/relay.log" && break; sleep 0.1; done
kill "$relay" 2>/dev/null || true
wait "$relay" 2>/dev/null || true
grep -q 'relay listening on 127.0.0.1:' "$root/tmp/relay.log" || fail "relay: $(cat "$root/tmp/relay.log")"
echo "relay: $(head -1 "$root/tmp/relay.log")" >&2
umount "$root/proc"
EOF

if command -v systemd-nspawn >/dev/null; then
  chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends systemd systemd-sysv dbus >&2
  chroot "$root" systemctl enable velloquin-relay.service >&2
  # Its own network: the relay's port 7112 is the container's, not this
  # machine's.
  systemd-nspawn -q -D "$root" --boot --private-network --register=no --keep-unit \
    </dev/null >"$tmp/boot.log" 2>&1 &
  nspawn=$!
  init=""
  inside() { nsenter -t "$init" -a "$@"; }
  stop() { kill "$nspawn" 2>/dev/null || true; wait "$nspawn" || true; }
  for _ in $(seq 150); do
    init=$(pgrep -P "$nspawn" || true)
    [ -n "$init" ] && inside systemctl is-active -q velloquin-relay 2>/dev/null && break
    sleep 0.2
  done
  if [ -z "$init" ] || ! inside systemctl is-active -q velloquin-relay; then
    stop
    fail "the service did not start: $(tail -20 "$tmp/boot.log")"
  fi
  inside systemctl status --no-pager velloquin-relay >&2 || true
  # A watcher on the container's loopback gets the channel's (empty) list.
  list=$(inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/7112
    printf "{\"role\":\"watch\",\"channel\":\"install-test\"}\n" >&3
    read -r -t 5 line <&3; echo "$line"') || true
  [ "$list" = '{"games":[]}' ] || { stop; fail "watcher got: $list"; }
  journal=$(inside journalctl -u velloquin-relay -o cat --no-pager)
  echo "$journal" >&2
  grep -qx 'relay listening on .*:7112' <<<"$journal" || { stop; fail "journal: $journal"; }
  pid=$(inside systemctl show -p MainPID --value velloquin-relay)
  inside grep -E '^(Uid|NoNewPrivs|Seccomp|CapEff):' "/proc/$pid/status" >&2
  inside grep 'Max open files' "/proc/$pid/limits" >&2
  inside systemd-analyze security --no-pager velloquin-relay.service | tail -1 >&2
  # The key as the README has it: the flag in /etc/default, the folder in a
  # drop-in; made at the first start, read by the next run's (other) user.
  inside mkdir -p /etc/systemd/system/velloquin-relay.service.d
  inside sh -c 'printf "[Service]\nStateDirectory=velloquin-relay\n" \
    >/etc/systemd/system/velloquin-relay.service.d/key.conf
    echo "VELLOQUIN_RELAY_FLAGS=\"-key /var/lib/velloquin-relay/relay.key\"" >/etc/default/velloquin-relay'
  inside systemctl daemon-reload
  keyed_starts() {
    inside journalctl -u velloquin-relay -o cat --no-pager |
      grep -cE '^relay listening on .*:7112#[A-Za-z0-9+/]{43}=$' || true
  }
  for n in 1 2; do
    inside systemctl restart velloquin-relay
    # Started (Type=exec) is before the relay listens: a stop then would
    # end it before its first line.
    for _ in $(seq 50); do [ "$(keyed_starts)" = "$n" ] && break; sleep 0.1; done
  done
  keyed=$(inside journalctl -u velloquin-relay -o cat --no-pager)
  [ "$(grep -c '^relay key created in /var/lib/velloquin-relay/relay.key$' <<<"$keyed")" = 1 ] ||
    { stop; fail "key: $keyed"; }
  [ "$(keyed_starts)" = 2 ] || { stop; fail "keyed start: $keyed"; }
  # systemctl stop: no more connections, the last line, status 0.
  inside systemctl stop velloquin-relay
  last=$(inside journalctl -u velloquin-relay -o cat --no-pager | grep '^relay ' | tail -1)
  echo "last line: $last" >&2
  [[ "$last" == "relay stopping on SIGTERM: "* ]] || { stop; fail "last line: $last"; }
  result=$(inside systemctl show -p Result -p ExecMainStatus --value velloquin-relay | tr '\n' ' ')
  [ "$result" = "success 0 " ] || { stop; fail "after stop: $result"; }
  inside journalctl -u velloquin-relay -o cat --no-pager | tail -12 >&2
  stop  # a clean shutdown of the container
fi

unshare -m --propagation private bash -s "$root" <<'EOF' || fail "see above"
set -euo pipefail
root=$1
mount -t proc proc "$root/proc"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
in_root apt-get purge -y velloquin >&2
for f in usr/bin/velloquin usr/lib/systemd/system/velloquin-relay.service usr/share/doc/velloquin; do
  [ ! -e "$root/$f" ] || fail "left behind after purge: /$f"
done
umount "$root/proc"
EOF
echo "deb12_install_test: passed"
