#!/usr/bin/env python3
"""A TLS server for the transport tests: one listener per certificate case, each on an
OS-assigned port of 127.0.0.1, serving one connection after another.

    tests/tls/tls_peer.py CERT_DIR PORT_FILE

CERT_DIR holds the certificates of tests/tls/make-certs.sh. When every listener is up, PORT_FILE
is written with one "name port" line per listener (written to a temporary name first, so a
reader never sees half of it). Runs until it is killed.

Listeners: good, greet (sends "220 ready" in the same send as its last handshake flight),
tls13 (TLS 1.3 only), tls11 (TLS 1.0 and 1.1 only), askcert (asks for a client certificate),
untrusted, selfsigned, wrongname, expired, future, longchain (a
20-entry chain), garbage (answers in clear), closer (closes at once).

After the handshake each connection reads command lines (CR LF or LF):
    ECHO text     -> "text"
    CIPHER        -> "<version> <cipher>" as the server sees the session
    SNI           -> the server name the client sent, "-" for none
    BULK n        -> n bytes: "a".."z" repeating
    SINK n        -> takes the next n bytes, then "GOT n <sha256> <records>" where records
                     counts the application-data records the connection has received so far
    BYE           -> close_notify, then the socket is closed
    DROP          -> the socket is closed without close_notify
    JUNK          -> an application-data record that does not decrypt, then the close
    HUGE          -> a record header of 65535 bytes (more than any record holds), then silence
    LAST          -> how the previous connection on this listener ended: close_notify, eof,
                     handshake-failed or error
"""
import faulthandler
import hashlib
import os
import signal
import socket
import ssl
import sys
import threading
import warnings

# TLS 1.0 and 1.1 are deprecated: the tls11 listener offers them on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)


class Listener:
    def __init__(self, name, certdir, cert=None, key=None, tls13=False, tls11=False, plain=None,
                 greet=False, askcert=False):
        self.name = name
        self.plain = plain
        self.greet = greet
        self.last = "none"
        self.ctx = None
        if cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(certdir, cert), os.path.join(certdir, key))
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3 if tls13 else ssl.TLSVersion.TLSv1_2
            if askcert:  # asks for a client certificate, and goes on without one
                ctx.verify_mode = ssl.CERT_OPTIONAL
                ctx.load_verify_locations(os.path.join(certdir, "ca.pem"))
            if tls11:  # capped below the clients' minimum (needs the lowest security level)
                ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
                ctx.minimum_version = ssl.TLSVersion.TLSv1
                ctx.maximum_version = ssl.TLSVersion.TLSv1_1
            ctx.sni_callback = self.take_sni
            self.ctx = ctx
        self.sni = "-"
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def take_sni(self, tls, name, ctx):
        self.sni = name or "-"

    def run(self):
        while True:
            conn, _ = self.sock.accept()
            self.sni = "-"
            conn.settimeout(60)
            try:
                if self.plain == "garbage":
                    conn.sendall(b"220 this is not TLS\r\n")
                    conn.recv(65536)
                elif self.plain == "closer":
                    pass
                else:
                    self.last = Session(self, conn).serve()
            except (OSError, ssl.SSLError):
                self.last = "error"
            finally:
                conn.close()


class Session:
    def __init__(self, listener, conn):
        self.listener = listener
        self.conn = conn
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = listener.ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.raw = b""      # received bytes not yet counted as whole records
        self.records = 0    # application-data records received

    def push(self):
        data = self.outgoing.read()
        if data:
            self.conn.sendall(data)

    def pull(self):
        data = self.conn.recv(65536)
        if not data:
            return False
        self.raw += data
        while len(self.raw) >= 5:
            size = 5 + int.from_bytes(self.raw[3:5], "big")
            if len(self.raw) < size:
                break
            if self.raw[0] == 23:
                self.records += 1
            self.raw = self.raw[size:]
        self.incoming.write(data)
        return True

    def send(self, data):
        self.tls.write(data)
        self.push()

    def serve(self):
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.push()
                if not self.pull():
                    return "handshake-failed"
            except ssl.SSLError:
                self.push()  # the alert
                return "handshake-failed"
        if self.listener.greet:
            self.tls.write(b"220 ready\r\n")  # leaves with the handshake's last flight
        self.push()
        self.records = 0
        buffer = b""
        sink = None  # [bytes still to take, hash]
        while True:
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLWantReadError:
                chunk = b""
            except ssl.SSLZeroReturnError:
                return "close_notify"
            if not chunk:  # nothing decrypted yet (also a record without data)
                if not self.pull():
                    return "eof"
                continue
            buffer += chunk
            while True:
                if sink is not None:
                    take = buffer[: sink[0]]
                    buffer = buffer[len(take):]
                    sink[0] -= len(take)
                    sink[1].update(take)
                    if sink[0] > 0:
                        break
                    self.send(b"GOT %d %s %d\r\n" % (sink[2], sink[1].hexdigest().encode(), self.records))
                    sink = None
                end = buffer.find(b"\n")
                if end < 0:
                    break
                line = buffer[:end].rstrip(b"\r").decode("latin-1")
                buffer = buffer[end + 1:]
                verb, _, arg = line.partition(" ")
                if verb == "ECHO":
                    self.send(arg.encode("latin-1") + b"\r\n")
                elif verb == "SNI":
                    self.send(("%s\r\n" % self.listener.sni).encode())
                elif verb == "CIPHER":
                    self.send(("%s %s\r\n" % (self.tls.version(), self.tls.cipher()[0])).encode())
                elif verb == "BULK":
                    n = int(arg)
                    pattern = bytes(ord("a") + i % 26 for i in range(26 * 64))
                    self.send((pattern * (n // len(pattern) + 1))[:n])
                elif verb == "SINK":
                    sink = [int(arg), hashlib.sha256(), int(arg)]
                elif verb == "BYE":
                    try:
                        self.tls.unwrap()
                    except ssl.SSLWantReadError:
                        pass  # close_notify is out; the client's answer is not waited for
                    self.push()
                    return "server-closed"
                elif verb == "DROP":
                    return "server-dropped"
                elif verb == "HUGE":  # a record header longer than any record, then silence
                    self.push()
                    self.conn.sendall(b"\x17\x03\x03\xff\xff" + bytes(100))
                elif verb == "JUNK":  # a record that cannot decrypt, then the close
                    self.push()
                    self.conn.sendall(b"\x17\x03\x03\x00\x20" + bytes(range(32)))
                    return "server-junk"
                elif verb == "LAST":
                    self.send(("%s\r\n" % self.listener.last).encode())
                else:
                    self.send(b"ERR unknown command\r\n")


def main():
    faulthandler.register(signal.SIGUSR1)  # a stack dump of every thread on demand
    certdir, portfile = sys.argv[1], sys.argv[2]
    listeners = [
        Listener("good", certdir, "server.pem", "server.key"),
        Listener("greet", certdir, "server.pem", "server.key", greet=True),
        Listener("tls13", certdir, "server.pem", "server.key", tls13=True),
        Listener("tls11", certdir, "server.pem", "server.key", tls11=True),
        Listener("askcert", certdir, "server.pem", "server.key", askcert=True),
        Listener("untrusted", certdir, "untrusted.pem", "untrusted.key"),
        Listener("selfsigned", certdir, "selfsigned.pem", "selfsigned.key"),
        Listener("wrongname", certdir, "wrongname.pem", "wrongname.key"),
        Listener("expired", certdir, "expired.pem", "expired.key"),
        Listener("future", certdir, "future.pem", "future.key"),
        Listener("longchain", certdir, "long-chain.pem", "long-chain.key"),
        Listener("garbage", certdir, plain="garbage"),
        Listener("closer", certdir, plain="closer"),
    ]
    for listener in listeners:
        threading.Thread(target=listener.run, daemon=True).start()
    with open(portfile + ".tmp", "w") as f:
        for listener in listeners:
            f.write("%s %d\n" % (listener.name, listener.port))
    os.rename(portfile + ".tmp", portfile)
    threading.Event().wait()


if __name__ == "__main__":
    main()
