#!/usr/bin/env python3
"""The road between the two systems: a Linux relay, and a game offered by a
daemon on one system and joined through a daemon on the other, each way round
(the Windows program runs under Wine).

    mixed_road_test.py LINUX_VELLOQUIN WINE_RUN VELLOQUIN_EXE

A Linux fake game answers discovery and echoes its TCP connections. The
hosting daemon publishes it on a password channel of the relay; the watching
daemon announces it to a UDP socket of this script, which then joins through
the announced port and checks that what it sends comes back unchanged. The
relay has a key: the Windows daemon's connections are encrypted, the Linux
daemon's plain, so both forms meet on the same relay. Everything listens on
127.0.0.1.
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time

STEP_WAIT = 60  # Wine's first start in a fresh prefix can take a while
NAME = "Gemischte Strasse"


class Failure(Exception):
    pass


class Proc:
    """A program whose standard error is kept in a file, for the report."""

    def __init__(self, label, argv, scratch):
        self.label = label
        self.log = open(os.path.join(scratch, label + ".log"), "w+b")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def text(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def wait_for(self, pattern):
        end = time.monotonic() + STEP_WAIT
        while time.monotonic() < end:
            m = re.search(pattern, self.text())
            if m:
                return m
            if self.proc.poll() is not None:
                raise Failure(f"{self.label} ended with status {self.proc.returncode}")
            time.sleep(0.05)
        raise Failure(f"{self.label}: no line matching {pattern!r} within {STEP_WAIT} s")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass


def announced_port(lan):
    """The TCP port of the first announcement of NAME that reaches lan."""
    lan.settimeout(1)
    end = time.monotonic() + STEP_WAIT
    while time.monotonic() < end:
        try:
            pkt, _ = lan.recvfrom(4096)
        except socket.timeout:
            continue
        if pkt[:2] == b"\xf7\x30" and NAME.encode() in pkt:
            return pkt[-2] | pkt[-1] << 8
    raise Failure(f"no announcement of {NAME!r} within {STEP_WAIT} s")


def join_and_echo(port):
    data = os.urandom(256 * 1024)
    with socket.create_connection(("127.0.0.1", port), timeout=STEP_WAIT) as c:
        c.sendall(data)
        got = bytearray()
        while len(got) < len(data):
            chunk = c.recv(65536)
            if not chunk:
                raise Failure(f"the join ended after {len(got)} of {len(data)} echoed bytes")
            got += chunk
    if bytes(got) != data:
        raise Failure("the echo differs from what was sent")


def road(linux, windows, host_on_windows, scratch):
    procs = []
    lan = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        key_file = os.path.join(scratch, "relay.key")
        relay = Proc("relay", linux + ["relay", "-listen", "127.0.0.1:0", "-key", key_file], scratch)
        procs.append(relay)
        listening = relay.wait_for(r"relay listening on (127\.0\.0\.1:\d+)#(\S{44})\n")
        plain_addr, key = listening.group(1), listening.group(2)
        game = Proc("fakegame", linux + ["fakegame", "-listen", "127.0.0.1:0", "-name", NAME], scratch)
        procs.append(game)
        game_addr = game.wait_for(r"on (127\.0\.0\.1:\d+), tcp port")
        lan.bind(("127.0.0.1", 0))
        def daemon(on_windows):
            addr = plain_addr + "#" + key if on_windows else plain_addr
            side = windows if on_windows else linux
            return side + ["daemon", "-relay", addr, "-channel", "gemischt", "-pass", "strasse"]

        host = daemon(host_on_windows) + ["-game", game_addr.group(1)]
        watch = daemon(not host_on_windows) + [
            "-offer=false", "-to", "127.0.0.1:%d" % lan.getsockname()[1]]
        procs.append(Proc("host", host, scratch))
        procs.append(Proc("watcher", watch, scratch))
        join_and_echo(announced_port(lan))
    except (Failure, OSError) as e:
        report = "\n".join(f"--- {p.label}:\n{p.text()}" for p in procs)
        raise Failure(f"{e}\n{report}")
    finally:
        lan.close()
        for p in reversed(procs):
            p.stop()


def main():
    if len(sys.argv) != 4:
        print("usage: mixed_road_test.py LINUX_VELLOQUIN WINE_RUN VELLOQUIN_EXE", file=sys.stderr)
        return 2
    linux = [sys.argv[1]]
    windows = [sys.argv[2], sys.argv[3]]
    failed = False
    for host_on_windows in (True, False):
        label = ("Windows host (encrypted), Linux player" if host_on_windows
                 else "Linux host, Windows player (encrypted)")
        with tempfile.TemporaryDirectory(prefix="vq-mixed-") as scratch:
            try:
                road(linux, windows, host_on_windows, scratch)
                print(f"ok: {label}")
            except Failure as e:
                print(f"FAILED: {label}: {e}", file=sys.stderr)
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
