#!/usr/bin/python3
"""The other side of an encrypted relay connection, written with Debian's
python3-dissononce: an independent implementation of the Noise framework
that the tests hold the C++ side against.

  noise_peer.py echo-server            prints "listening PORT KEY", serves
                                       one connection, echoes its bytes
  noise_peer.py echo-client PORT KEY   sends bytes, checks the echo, prints
                                       "echo ok"
  noise_peer.py watch PORT KEY CHANNEL a watcher of the relay: prints the
                                       first list line it gets
  noise_peer.py relay-stub CHANNEL RAW prints "listening PORT KEY", takes one
                                       watch connection and sends it a list
                                       with one game (RAW: its announcement
                                       in base64), then waits for its end

Every Noise message on the connection is preceded by its length as 2 bytes
big-endian. Only 127.0.0.1 is used.
"""

import base64
import json
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"velloquin-relay-v1"
MAX_PLAIN = 65535 - 16
TIMEOUT = 20


def handshake_state():
    return HandshakeState(
        SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection ended after %d of %d bytes" % (len(data), n))
        data.extend(chunk)
    return bytes(data)


def recv_msg(sock):
    (n,) = struct.unpack(">H", recv_exact(sock, 2))
    return recv_exact(sock, n)


def send_msg(sock, data):
    sock.sendall(struct.pack(">H", len(data)) + data)


class Channel:
    """The transport messages of one connection."""

    def __init__(self, sock, send, recv):
        self.sock, self.send_cs, self.recv_cs = sock, send, recv
        self.buffer = bytearray()

    def send(self, data, cut=MAX_PLAIN):
        for i in range(0, len(data), cut):
            send_msg(self.sock, self.send_cs.encrypt_with_ad(b"", data[i:i + cut]))

    def recv(self):
        """The plaintext of the next message, or b"" at the end."""
        try:
            msg = recv_msg(self.sock)
        except EOFError:
            return b""
        return self.recv_cs.decrypt_with_ad(b"", msg)

    def read_line(self):
        while b"\n" not in self.buffer:
            chunk = self.recv()
            if not chunk:
                raise EOFError("connection ended before a line")
            self.buffer.extend(chunk)
        line, _, rest = bytes(self.buffer).partition(b"\n")
        self.buffer = bytearray(rest)
        return line


def connect(port, key_text):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    hs = handshake_state()
    key = base64.b64decode(key_text, validate=True)
    hs.initialize(NKHandshakePattern(), True, PROLOGUE, rs=X25519DH().create_public(key))
    m1 = bytearray()
    hs.write_message(b"", m1)
    assert len(m1) == 48, len(m1)
    send_msg(sock, bytes(m1))
    m2 = recv_msg(sock)
    assert len(m2) == 48, len(m2)
    c1, c2 = hs.read_message(m2, bytearray())
    return Channel(sock, c1, c2)


def listen():
    """A listener and the responder's key pair; prints port and key."""
    dh = X25519DH()
    keypair = dh.generate_keypair()
    ln = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ln.bind(("127.0.0.1", 0))
    ln.listen(1)
    ln.settimeout(TIMEOUT)
    key = base64.b64encode(keypair.public.data).decode()
    print("listening %d %s" % (ln.getsockname()[1], key), flush=True)
    return ln, keypair


def accept(ln, keypair):
    sock, _ = ln.accept()
    sock.settimeout(TIMEOUT)
    hs = handshake_state()
    hs.initialize(NKHandshakePattern(), False, PROLOGUE, s=keypair)
    m1 = recv_msg(sock)
    assert len(m1) == 48, len(m1)
    hs.read_message(m1, bytearray())
    m2 = bytearray()
    c1, c2 = hs.write_message(b"", m2)
    send_msg(sock, bytes(m2))
    return Channel(sock, c2, c1)


def echo_server():
    ln, keypair = listen()
    ch = accept(ln, keypair)
    while True:
        data = ch.recv()
        if not data:
            break
        # Cut differently from the sender: any boundary must do.
        ch.send(data, cut=max(1, len(data) // 2 + 1))
    ch.sock.close()


def echo_client(port, key):
    ch = connect(port, key)
    sent = bytearray()
    for size in (1, 100, MAX_PLAIN, MAX_PLAIN + 1, 200000):
        data = bytes((i * 7 + size) % 251 for i in range(size))
        ch.send(data)
        sent.extend(data)
    got = bytearray()
    while len(got) < len(sent):
        chunk = ch.recv()
        if not chunk:
            break
        got.extend(chunk)
    if got != sent:
        sys.exit("echo differs: %d bytes back of %d" % (len(got), len(sent)))
    print("echo ok", flush=True)


def watch(port, key, channel):
    ch = connect(port, key)
    ch.send(json.dumps({"role": "watch", "channel": channel},
                       separators=(",", ":")).encode() + b"\n")
    print(ch.read_line().decode(), flush=True)


def relay_stub(channel, raw):
    ln, keypair = listen()
    ch = accept(ln, keypair)
    header = json.loads(ch.read_line())
    if header.get("role") != "watch" or header.get("channel") != channel:
        sys.exit("unexpected header %r" % header)
    game = {"raw": raw, "port": 6112, "be": False, "name": "Stub Game", "ts": 1718000000}
    ch.send(json.dumps({"games": [{"id": "g7", "info": game}]},
                       separators=(",", ":")).encode() + b"\n", cut=7)
    print("list sent", flush=True)
    while ch.recv():
        pass


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "echo-server":
        echo_server()
    elif cmd == "echo-client":
        echo_client(int(argv[2]), argv[3])
    elif cmd == "watch":
        watch(int(argv[2]), argv[3], argv[4])
    elif cmd == "relay-stub":
        relay_stub(argv[2], argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
