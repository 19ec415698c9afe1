#!/usr/bin/python3
"""bench/run_all.py -- runs every workload with the library and each peer interleaved in the
same run and prints one table. Started by bench/run_all.sh, which installs the peers and builds.

Every measured run is one process (or one shell pipeline for "curl, then a decoder"), timed
from fork to exit: wall time by the clock, CPU time (user + system, descendants included) and
peak RSS from wait4(). Round 0 is a warm-up that also checks every program's output; rounds
1..N are timed, and each program's position in the order moves by one every round.

Ratio = the program's median time / the library's median time on the same workload: above 1
means the library is faster.
"""
import argparse
import base64
import hashlib
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from email.message import EmailMessage
from email import policy

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PY = "/usr/bin/python3"
SEED = 20261222
MiB = 1 << 20


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- inputs (fixed seed)

def b64_lines(data):
    out = bytearray()
    for off in range(0, len(data), 57):
        out += base64.b64encode(data[off:off + 57]) + b"\r\n"
    return bytes(out)


def decode_message(payload):
    head = (b"From: bench@example.org\r\nTo: you@example.org\r\nSubject: decode benchmark\r\n"
            b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BENCH\"\r\n\r\n"
            b"--BENCH\r\nContent-Type: text/plain\r\n\r\nThe attachment follows.\r\n--BENCH\r\n"
            b"Content-Type: application/octet-stream; name=\"payload.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n"
            b"Content-Disposition: attachment; filename=\"payload.bin\"\r\n\r\n")
    return head + b64_lines(payload) + b"--BENCH--\r\n"


WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at which "
         "but have an they you were her she there been one all we their has would when if so no "
         "message attachment sender header body line mail server client text encoded").split()


def make_text(rng, size, eightbit=True):
    # 1 MiB of words in CRLF lines of about 70 characters, with a few "=" and 8-bit bytes,
    # repeated up to the size.
    chunk = bytearray()
    line = bytearray()
    while len(chunk) < MiB:
        w = rng.choice(WORDS).encode()
        r = rng.random()
        if r < 0.01:
            w += b"=x"
        elif r < 0.02 and eightbit:
            w += b"\xe9"
        line += w + b" "
        if len(line) > 66:
            chunk += line + b"\r\n"
            line = bytearray()
    reps = size // len(chunk) + 1
    return (bytes(chunk) * reps)[:size]


def make_inputs(d, mib, codec_mib):
    os.makedirs(d, exist_ok=True)
    stamp = os.path.join(d, "stamp2-%d-%d-%d" % (SEED, mib, codec_mib))
    if os.path.exists(stamp):
        return
    # The inputs are made anew for these sizes: the stamps of other sizes no longer hold.
    for old in os.listdir(d):
        if old.startswith("stamp"):
            os.remove(os.path.join(d, old))
    rng = random.Random(SEED)
    for m in sorted({1, mib}):
        att = rng.randbytes(m * MiB)
        open(os.path.join(d, "att_%d.bin" % m), "wb").write(att)
        open(os.path.join(d, "msg_%d.eml" % m), "wb").write(decode_message(att))
        msg = EmailMessage(policy=policy.SMTP)
        msg["From"] = "Me <me@example.org>"
        msg["To"] = "<you@example.org>"
        msg["Subject"] = "bench"
        msg.set_content("Hello,\nthe attachment follows.\n")
        msg.add_attachment(att, maintype="application", subtype="octet-stream", filename="attachment.bin")
        open(os.path.join(d, "w1_%d.eml" % m), "wb").write(msg.as_bytes())
    body = make_text(rng, 2048 - 2, eightbit=False) + b"\r\n"
    open(os.path.join(d, "body_2k.txt"), "wb").write(body)
    pre = (b"From: Me <me@example.org>\r\nTo: <a@example.org>, <b@example.org>, <c@example.org>\r\n"
           b"Subject: bench message\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + body)
    open(os.path.join(d, "w1b.eml"), "wb").write(pre)
    binary = rng.randbytes(codec_mib * MiB)
    open(os.path.join(d, "codec.bin"), "wb").write(binary)
    open(os.path.join(d, "codec.b64"), "wb").write(b64_lines(binary))
    open(os.path.join(d, "codec.txt"), "wb").write(make_text(rng, codec_mib * MiB))
    open(stamp, "w").write("ok\n")


# ---------------------------------------------------------------- servers

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Sink:
    def __init__(self, exe, work):
        self.port = free_port()
        self.log = os.path.join(work, "sink.log")
        open(self.log, "w").close()
        self.proc = subprocess.Popen([exe, "serve", str(self.port), self.log])
        if not wait_port(self.port):
            raise SystemExit("the sink did not start")
        time.sleep(0.05)
        self.sessions_seen = self.sessions()

    def sessions(self):
        return open(self.log).read().splitlines()

    def stop(self):
        os.kill(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


class DelayProxy:
    """A TCP relay on 127.0.0.1 in front of `port` that hands every byte on `delay` seconds
    after it arrived, in each direction, so a round trip costs 2 * delay as on a network."""

    def __init__(self, port, delay=0.010):
        import threading
        self.target, self.delay = port, delay
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.threads = threading
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._pipe(client, server)
            self._pipe(server, client)

    def _pipe(self, src, dst):
        import queue
        q = queue.Queue()

        def read():
            while True:
                try:
                    data = src.recv(65536)
                except OSError:
                    data = b""
                q.put((time.monotonic() + self.delay, data))
                if not data:
                    return

        def write():
            while True:
                due, data = q.get()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    if not data:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    dst.sendall(data)
                except OSError:
                    return

        self.threads.Thread(target=read, daemon=True).start()
        self.threads.Thread(target=write, daemon=True).start()

    def stop(self):
        self.listener.close()


class Dovecot:
    def __init__(self, work):
        self.dir = os.path.join(work, "peers")
        self.port = free_port()
        env = dict(os.environ, PEER_DIR=self.dir, POP3_PORT=str(self.port), POP3_AUTH_MECHANISMS="plain login")
        self.env = env
        out = subprocess.run([os.path.join(REPO, "tests/peers/pop3-dovecot.sh"), "start"], env=env,
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit("dovecot did not start: " + out.stderr)
        self.pid = None
        for line in out.stdout.splitlines():
            if line.startswith("DOVECOT_PID="):
                self.pid = int(line.split("=", 1)[1].strip("'\""))

    def deliver(self, user, path):
        subprocess.run([os.path.join(REPO, "tests/peers/deliver.sh"), user, path], env=self.env, check=True,
                       capture_output=True)

    def stop(self):
        subprocess.run([os.path.join(REPO, "tests/peers/pop3-dovecot.sh"), "stop"], env=self.env,
                       capture_output=True)


# ---------------------------------------------------------------- running one program

class Program:
    """One contestant on one workload. argv: list (or str for a shell pipeline).
    prepare() runs before each run (untimed), check(round) after it (untimed)."""

    def __init__(self, name, argv, prepare=None, check=None, stdin=None, library=False, reference=False,
                 fixed=False):
        self.name, self.argv, self.prepare, self.check = name, argv, prepare, check
        self.fixed = fixed  # the library's session without the work: its fixed pauses
        self.stdin, self.library, self.reference = stdin, library, reference
        self.wall, self.cpu, self.rss = [], [], []
        self.calls = []  # seconds of the codec call alone, for the programs that report it
        self.last_call = None
        self.failures = []


def run_once(p, stdout_path=None):
    """Runs p once through bench_spawn; answers wall s, CPU s, peak RSS MiB, ok, why."""
    if p.prepare:
        p.prepare()
    argv = p.argv if not isinstance(p.argv, str) else ["/bin/sh", "-c", p.argv]
    result = os.path.join(WORK, "spawn.result")
    errpath = os.path.join(WORK, "stderr.txt")
    with open(errpath, "wb") as errf:
        rc = subprocess.call([SPAWN, result, p.stdin or "/dev/null", stdout_path or "/dev/null"] + argv,
                             stderr=errf)
    if rc != 0:
        return 0, 0, 0, False, "bench_spawn failed"
    wall, cpu, rss, status = open(result).read().split()
    ok = status == "0"
    err = open(errpath, "rb").read()
    why = "" if ok else "exit %s: %s" % (status, err[-300:])
    p.last_call = None
    for line in err.decode("latin-1").splitlines():
        if line.startswith("call "):
            p.last_call = float(line[5:])
    return float(wall), float(cpu), int(rss) / 1024.0, ok, why


def same_file(path, digest):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest() == digest
    except OSError:
        return False


def fresh_dir(*parts):
    d = os.path.join(WORK, *parts)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


# ---------------------------------------------------------------- workloads

def sha(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def workloads(a, b, inp, sink, dove):
    """Answers a list of (workload, unit, amount, [Program...])."""
    W = []
    att = os.path.join(inp, "att_%d.bin" % a.mib)
    att_sha = sha(att)
    mib = a.mib

    def sink_check(messages, data_min, recipients=None, sessions=1):
        def check():
            lines = sink.sessions()
            for _ in range(100):  # the line of a session a client left without QUIT may lag
                if len(lines) >= len(sink.sessions_seen) + sessions:
                    break
                time.sleep(0.01)
                lines = sink.sessions()
            new = lines[len(sink.sessions_seen):]
            sink.sessions_seen = lines
            if len(new) != sessions:
                return "%d sessions (expected %d)" % (len(new), sessions)
            got_m = got_d = got_r = 0
            for line in new:
                f = line.split()
                got_m, got_d, got_r = got_m + int(f[3]), got_d + int(f[5]), got_r + int(f[7])
            if got_m != messages or got_d < data_min or (recipients is not None and got_r != recipients):
                return "sink saw %s" % " / ".join(new)
            return ""
        return check

    if sink and "W1" in a.workloads:
        smtp = "smtp://127.0.0.1:%d" % sink.port
        data_min = mib * MiB * 4 // 3
        chk = sink_check(1, data_min)
        py_w1 = os.path.join(WORK, "py_w1.py")
        open(py_w1, "w").write(PY_W1)
        progs = [
            Program("ZovML", [b.zov, "w1", str(sink.port), att], check=chk, library=True),
            Program("curl -F (MIME)", ["curl", "-sS", smtp, "--mail-from", "me@example.org", "--mail-rcpt",
                                       "you@example.org", "-H", "From: Me <me@example.org>", "-H",
                                       "To: <you@example.org>", "-H", "Subject: bench", "-F",
                                       "=Hello, the attachment follows.;type=text/plain", "-F",
                                       "=@%s;type=application/octet-stream;encoder=base64" % att], check=chk),
            Program("curl -T (prebuilt)", ["curl", "-sS", smtp, "--mail-from", "me@example.org", "--mail-rcpt",
                                           "you@example.org", "-T", os.path.join(inp, "w1_%d.eml" % mib)],
                    check=chk),
            Program("Python smtplib+email", [PY, py_w1, str(sink.port), att], check=chk),
            Program("swaks", ["swaks", "--server", "127.0.0.1", "--port", str(sink.port), "--from",
                              "me@example.org", "--to", "you@example.org", "--header", "Subject: bench",
                              "--body", "Hello, the attachment follows.", "--attach-type",
                              "application/octet-stream", "--attach", "@" + att, "--silent", "2"], check=chk),
            Program("msmtp (prebuilt)", ["msmtp", "--host=127.0.0.1", "--port=%d" % sink.port, "--auth=off",
                                         "--tls=off", "--from=me@example.org", "--", "you@example.org"],
                    stdin=os.path.join(inp, "w1_%d.eml" % mib), check=chk),
            Program("ZovML empty session (connect, QUIT)", [b.zov, "w1b", str(sink.port), "0",
                                                            os.path.join(inp, "body_2k.txt")],
                    check=sink_check(0, 0), reference=True, fixed=True),
            Program("sink ceiling (raw 64 KiB writes)",
                    [b.sink, "ceiling", str(sink.port), str(mib * MiB * 4 // 3 + mib * MiB // 28)],
                    check=sink_check(1, data_min), reference=True),
        ]
        W.append(("W1 SMTP 1 msg, %d MiB attachment" % mib, "MB/s", mib, progs))

    if sink and "W1b" in a.workloads:
        n = a.messages
        smtp = "smtp://127.0.0.1:%d" % sink.port
        chk = sink_check(n, n * 2048, 3 * n)
        pre = os.path.join(inp, "w1b.eml")
        curl = ["curl", "-sS", "--mail-from", "me@example.org", "--mail-rcpt", "a@example.org",
                "--mail-rcpt", "b@example.org", "--mail-rcpt", "c@example.org"]
        for _ in range(n):
            curl += [smtp, "-T", pre]
        py_w1b = os.path.join(WORK, "py_w1b.py")
        open(py_w1b, "w").write(PY_W1B)
        progs = [
            Program("ZovML", [b.zov, "w1b", str(sink.port), str(n), os.path.join(inp, "body_2k.txt")], check=chk,
                    library=True),
            Program("curl (one session, prebuilt)", curl, check=chk),
            Program("Python smtplib+email", [PY, py_w1b, str(sink.port), str(n), os.path.join(inp, "body_2k.txt")],
                    check=chk),
            Program("ZovML empty session (connect, QUIT)", [b.zov, "w1b", str(sink.port), "0",
                                                            os.path.join(inp, "body_2k.txt")],
                    check=sink_check(0, 0), reference=True, fixed=True),
        ]
        W.append(("W1b SMTP %d msgs x 2 KiB, 3 rcpts" % n, "msg/s", n, progs))

    if sink and "W4" in a.workloads:
        n = a.w4_messages
        proxy = DelayProxy(sink.port)
        smtp = "smtp://127.0.0.1:%d" % proxy.port
        chk = sink_check(n, n * 2048, 3 * n)
        pre = os.path.join(inp, "w1b.eml")
        rcpts = ["a@example.org", "b@example.org", "c@example.org"]
        curl = ["curl", "-sS", "--mail-from", "me@example.org"]
        for r in rcpts:
            curl += ["--mail-rcpt", r]
        for _ in range(n):
            curl += [smtp, "-T", pre]
        py_w1b = os.path.join(WORK, "py_w1b.py")
        open(py_w1b, "w").write(PY_W1B)
        # msmtp sends one message per run: one session each, as a host that calls it does.
        msmtp = ("for i in $(seq %d); do msmtp --host=127.0.0.1 --port=%d --auth=off --tls=off "
                 "--from=me@example.org -- %s < %s || exit 1; done" % (n, proxy.port, " ".join(rcpts), pre))
        progs = [
            Program("ZovML (pipelined)", [b.zov, "w4", str(proxy.port), str(n), os.path.join(inp, "body_2k.txt")],
                    check=chk, library=True),
            Program("curl (one session, prebuilt)", curl, check=chk),
            Program("Python smtplib+email", [PY, py_w1b, str(proxy.port), str(n), os.path.join(inp, "body_2k.txt")],
                    check=chk),
            Program("msmtp (pipelines; one run per message)", msmtp,
                    check=sink_check(n, n * 2048, 3 * n, sessions=n)),
        ]
        W.append(("W4 SMTP %d msgs x 2 KiB, 3 rcpts, 10 ms each way" % n, "msg/s", n, progs))

    if dove and "W2" in a.workloads:
        url = "pop3://alice:secret1@127.0.0.1:%d/1" % dove.port
        py_w2 = os.path.join(WORK, "py_w2.py")
        open(py_w2, "w").write(PY_W2)

        def out_dir(tag):
            return lambda: fresh_dir("out", tag)

        def att_check(path):
            return lambda: "" if same_file(path, att_sha) else "attachment differs or missing: " + path

        o = lambda tag: os.path.join(WORK, "out", tag)
        progs = [
            Program("ZovML", [b.zov, "w2", str(dove.port), "alice", "secret1", "1", o("zm"), o("zm")],
                    prepare=out_dir("zm"), check=att_check(o("zm") + "/payload.bin"), library=True),
            Program("curl + ripmime", "curl -sS '%s' -o %s/m.eml && ripmime -i %s/m.eml -d %s" %
                    (url, o("cr"), o("cr"), o("cr")), prepare=out_dir("cr"),
                    check=att_check(o("cr") + "/payload.bin")),
            Program("curl + GMime", "curl -sS '%s' -o %s/m.eml && %s %s/m.eml %s" %
                    (url, o("cg"), b.gmime, o("cg"), o("cg")), prepare=out_dir("cg"),
                    check=att_check(o("cg") + "/payload.bin")),
            Program("Python poplib+email", [PY, py_w2, str(dove.port), o("py")], prepare=out_dir("py"),
                    check=att_check(o("py") + "/payload.bin")),
            Program("ZovML empty session (login, QUIT)", [b.zov, "pop3-login", str(dove.port), "alice", "secret1"],
                    reference=True, fixed=True),
            Program("Dovecot ceiling (curl > /dev/null)", ["curl", "-sS", url, "-o", "/dev/null"], reference=True),
        ]
        W.append(("W2 POP3 RETR + decode, %d MiB" % mib, "MB/s", mib, progs))

    if "W2b" in a.workloads:
        msg = os.path.join(inp, "msg_%d.eml" % mib)
        py_w2b = os.path.join(WORK, "py_w2b.py")
        open(py_w2b, "w").write(PY_W2B)
        o = lambda tag: os.path.join(WORK, "out", tag)
        mk = lambda tag: (lambda: fresh_dir("out", tag))
        ck = lambda tag: (lambda: "" if same_file(o(tag) + "/payload.bin", att_sha) else "attachment differs")
        progs = [
            Program("ZovML", [b.zov, "w2b", msg, o("zs"), o("zs")], prepare=mk("zs"), check=ck("zs"), library=True),
            Program("GMime (gmime_decode.c)", [b.gmime, msg, o("gm")], prepare=mk("gm"), check=ck("gm")),
            Program("ripmime", ["ripmime", "-i", msg, "-d", o("rm")], prepare=mk("rm"), check=ck("rm")),
            Program("munpack", ["munpack", "-q", "-C", o("mp"), msg], prepare=mk("mp"), check=ck("mp")),
            Program("Python email", [PY, py_w2b, msg, o("pe")], prepare=mk("pe"), check=ck("pe")),
        ]
        W.append(("W2b decode from file, %d MiB" % mib, "MB/s", mib, progs))

    if "W3" in a.workloads:
        cm = a.codec_mib
        binf, b64f, txtf = (os.path.join(inp, "codec." + e) for e in ("bin", "b64", "txt"))
        py_w3 = os.path.join(WORK, "py_w3.py")
        open(py_w3, "w").write(PY_W3)
        enc = [Program("ZovEncodeBuffer", [b.zov, "enc", binf], library=True)]
        dec = [Program("ZovDecodeBuffer", [b.zov, "dec", b64f], library=True)]
        qp = [Program("ZovQuoteBuffer", [b.zov, "quote", txtf], library=True)]
        # The same exports called once per block of about 64 KiB, each block's output written
        # before the next is read (memory stays small, as coreutils streams); their output must be
        # the one call's byte for byte (checked in the warm-up).
        for progs, mode, path, what in ((enc, "enc-stream", binf, "1150 lines of 57 bytes"),
                                        (dec, "dec-stream", b64f, "64 KiB of lines"),
                                        (qp, "quote-stream", txtf, "64 KiB of lines")):
            streamed = Program("%s streamed (64 KiB calls: %s)" % (progs[0].name, what), [b.zov, mode, path])
            streamed.same_as_library = True
            progs.append(streamed)
        if b.codecs:
            enc.append(Program("OpenSSL EVP_EncodeBlock", [b.codecs, "openssl-enc", binf]))
            dec.append(Program("OpenSSL EVP_DecodeBlock", [b.codecs, "openssl-dec", b64f]))
            enc.append(Program("GMime base64 encode", [b.codecs, "gmime-enc", binf]))
            dec.append(Program("GMime base64 decode", [b.codecs, "gmime-dec", b64f]))
            qp.append(Program("GMime quoted-printable", [b.codecs, "gmime-qp", txtf]))
        enc.append(Program("coreutils base64 -w 76", ["base64", "-w", "76", binf]))
        dec.append(Program("coreutils base64 -d -i", ["base64", "-d", "-i", b64f]))
        enc.append(Program("Python binascii.b2a_base64", [PY, py_w3, "enc", binf]))
        dec.append(Program("Python binascii.a2b_base64", [PY, py_w3, "dec", b64f]))
        qp.append(Program("Python binascii.b2a_qp", [PY, py_w3, "qp", txtf]))
        W.append(("W3 Base64 encode %d MiB" % cm, "MB/s", cm, enc))
        W.append(("W3 Base64 decode %d MiB" % cm, "MB/s", cm, dec))
        W.append(("W3 quote %d MiB text" % cm, "MB/s", cm, qp))
    return W


def codec_checks(W, inp):
    """Warm-up round for W3: outputs to files, checked against the input."""
    binary = open(os.path.join(inp, "codec.bin"), "rb").read()
    for name, unit, amount, progs in W:
        if not name.startswith("W3"):
            continue
        lib_digest = None
        # The library's one call runs first: the streamed rows are held to its output.
        for p in sorted(progs, key=lambda q: not q.library):
            out = os.path.join(WORK, "codec.out")
            _, _, _, ok, why = run_once(p, out)
            data = open(out, "rb").read()
            if ok and p.library:
                lib_digest = hashlib.sha256(data).hexdigest()
            if not ok:
                p.failures.append(why)
            elif getattr(p, "same_as_library", False) and hashlib.sha256(data).hexdigest() != lib_digest:
                p.failures.append("output differs from the one call's (%d bytes)" % len(data))
            elif "encode" in name:
                if base64.b64decode(data.replace(b"\r", b"").replace(b"\n", b"")) != binary:
                    p.failures.append("encoded output does not decode to the input")
            elif "decode" in name:
                if data != binary:
                    p.failures.append("decoded output differs from the input (%d bytes)" % len(data))
            elif not data:
                p.failures.append("no output")
            os.remove(out)


# ---------------------------------------------------------------- peer scripts

PY_W1 = r'''
import smtplib, sys
from email.message import EmailMessage
port, path = int(sys.argv[1]), sys.argv[2]
with open(path, "rb") as f:
    data = f.read()
m = EmailMessage()
m["From"] = "Me <me@example.org>"
m["To"] = "<you@example.org>"
m["Subject"] = "bench"
m.set_content("Hello,\nthe attachment follows.\n")
m.add_attachment(data, maintype="application", subtype="octet-stream", filename="attachment.bin")
with smtplib.SMTP("127.0.0.1", port) as s:
    s.send_message(m)
'''

PY_W1B = r'''
import smtplib, sys
from email.message import EmailMessage
port, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
body = open(path, "r", encoding="ascii").read()
to = ["a@example.org", "b@example.org", "c@example.org"]
with smtplib.SMTP("127.0.0.1", port) as s:
    for i in range(n):
        m = EmailMessage()
        m["From"] = "Me <me@example.org>"
        m["To"] = ", ".join("<%s>" % t for t in to)
        m["Subject"] = "bench message %d" % (i + 1)
        m.set_content(body)
        s.send_message(m, from_addr="me@example.org", to_addrs=to)
'''

PY_W2 = r'''
import email, os, poplib, sys
port, out = int(sys.argv[1]), sys.argv[2]
p = poplib.POP3("127.0.0.1", port)
p.user("alice")
p.pass_("secret1")
resp, lines, octets = p.retr(1)
p.quit()
m = email.message_from_bytes(b"\r\n".join(lines) + b"\r\n")
for part in m.walk():
    name = part.get_filename()
    if name:
        open(os.path.join(out, os.path.basename(name)), "wb").write(part.get_payload(decode=True))
'''

PY_W2B = r'''
import email, os, sys
msg, out = sys.argv[1], sys.argv[2]
with open(msg, "rb") as f:
    m = email.message_from_binary_file(f)
for part in m.walk():
    name = part.get_filename()
    if name:
        open(os.path.join(out, os.path.basename(name)), "wb").write(part.get_payload(decode=True))
'''

PY_W3 = r'''
import binascii, sys, time
mode, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
t0 = time.perf_counter()
if mode == "enc":
    out = binascii.b2a_base64(data, newline=False)
elif mode == "dec":
    out = binascii.a2b_base64(data)
else:
    out = binascii.b2a_qp(data)
sys.stderr.write("call %.6f\n" % (time.perf_counter() - t0))
sys.stdout.buffer.write(out)
'''


# ---------------------------------------------------------------- table

def fmt_rate(amount, seconds):
    v = amount / seconds
    return "%.0f" % v if v >= 100 else "%.1f" % v


def table(W, rounds, markdown):
    head = ["workload", "program", "median s", "min-max s", "CPU s", "rate", "peak RSS MiB", "ratio"]
    rows = []
    for name, unit, amount, progs in W:
        lib = next(p for p in progs if p.library)
        lib_med = statistics.median(lib.wall) if lib.wall else None
        for p in progs:
            if not p.wall:
                rows.append([name, p.name, "-", "-", "-", "-", "-", "failed: " + (p.failures[0][:60] if p.failures else "?")])
                continue
            med = statistics.median(p.wall)
            ratio = "-" if (p.library or p.reference or lib_med is None) else "%.2f" % (med / lib_med)
            if p.library:
                ratio = "1.00"
            if p.reference:
                ratio = "(fixed cost)" if p.fixed else "(ceiling)"
            if p.failures:
                ratio += " (%d failed)" % len(p.failures)
            rows.append([name, p.name, "%.4f" % med, "%.4f-%.4f" % (min(p.wall), max(p.wall)),
                         "%.4f" % statistics.median(p.cpu), "-" if p.fixed else fmt_rate(amount, med) + " " + unit,
                         "%.1f" % max(p.rss), ratio])
            if p.fixed and lib_med is not None and lib_med > med:
                # The library's time less its fixed session pauses, against each peer's whole time.
                net = lib_med - med
                peers = [q for q in progs if not q.library and not q.reference and q.wall]
                best = min((statistics.median(q.wall) for q in peers), default=None)
                rows.append([name, "= ZovML less its empty session (derived)", "%.4f" % net, "-",
                             "-", fmt_rate(amount, net) + " " + unit, "-",
                             "fastest peer %.2f" % (best / net) if best else "-"])
        # The codec call alone, timed inside the program, for those that report it.
        if lib.calls:
            lib_call = statistics.median(lib.calls)
            for p in progs:
                if not p.calls:
                    continue
                med = statistics.median(p.calls)
                rows.append([name, "call only: " + p.name, "%.4f" % med, "%.4f-%.4f" % (min(p.calls), max(p.calls)),
                             "-", fmt_rate(amount, med) + " " + unit, "-",
                             "1.00" if p.library else "%.2f" % (med / lib_call)])
    if markdown:
        out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        out += ["| " + " | ".join(r) + " |" for r in rows]
        return "\n".join(out)
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(str(c).ljust(widths[i]) if i < 2 else str(c).rjust(widths[i]) for i, c in enumerate(r))
    out = [line(head), line(["-" * w for w in widths])]
    last = None
    for r in rows:
        if last is not None and r[0] != last:
            out.append("")
        out.append(line(r))
        last = r[0]
    return "\n".join(out)


# ---------------------------------------------------------------- main

class Bins:
    pass


def main():
    global WORK
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(REPO, "build-bench"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=10)
    ap.add_argument("--codec-mib", type=int, default=64)
    ap.add_argument("--messages", type=int, default=200)
    ap.add_argument("--w4-messages", type=int, default=50)
    ap.add_argument("--workloads", default="W1,W1b,W2,W2b,W3,W4")
    ap.add_argument("--work", default="/tmp/zov-bench")
    ap.add_argument("--markdown", help="also write the table as Markdown to this file")
    a = ap.parse_args()
    a.workloads = a.workloads.split(",")
    WORK = a.work
    os.makedirs(WORK, exist_ok=True)
    b = Bins()
    global SPAWN
    SPAWN = os.path.join(a.build, "bench/bench_spawn")
    b.zov = os.path.join(a.build, "bench/zov_run")
    b.sink = os.path.join(a.build, "bench/bench_sink")
    b.gmime = os.path.join(a.build, "bench/gmime_decode")
    b.codecs = os.path.join(a.build, "bench/peer_codecs")
    for f in ("gmime", "codecs"):
        if not os.path.exists(getattr(b, f)):
            log("missing %s: its rows are skipped" % getattr(b, f))
            setattr(b, f, None)
    inp = os.path.join(WORK, "inputs")
    log("inputs (seed %d) in %s" % (SEED, inp))
    make_inputs(inp, a.mib, a.codec_mib)

    sink = dove = None
    try:
        if "W1" in a.workloads or "W1b" in a.workloads or "W4" in a.workloads:
            sink = Sink(b.sink, WORK)
        if "W2" in a.workloads:
            dove = Dovecot(WORK)
            dove.deliver("alice", os.path.join(inp, "msg_%d.eml" % a.mib))
            dove.deliver("bob", os.path.join(inp, "msg_1.eml"))
        W = workloads(a, b, inp, sink, dove)
        # Programs that cannot run here (a missing peer) are dropped from the order.
        for name, unit, amount, progs in W:
            progs[:] = [p for p in progs if isinstance(p.argv, str) or shutil.which(p.argv[0]) or os.path.exists(p.argv[0])]
        codec_checks(W, inp)
        for r in range(0, a.rounds + 1):
            log("round %d of %d%s" % (r, a.rounds, " (warm-up, checks outputs)" if r == 0 else ""))
            for name, unit, amount, progs in W:
                if r == 0 and name.startswith("W3"):
                    continue
                k = r % len(progs)
                for p in progs[k:] + progs[:k]:
                    wall, cpu, rss, ok, why = run_once(p)
                    if ok and p.check:
                        why = p.check()
                        ok = not why
                    if not ok:
                        p.failures.append(why)
                        log("  %s / %s: FAILED %s" % (name, p.name, why))
                    elif r > 0:
                        if p.last_call is not None:
                            p.calls.append(p.last_call)
                        p.wall.append(wall)
                        p.cpu.append(cpu)
                        p.rss.append(rss)
        # Memory: the library's peak RSS at 1 MiB and at the full size.
        mem = []
        if a.mib != 1:
            for label, argv_for in (
                ("W1 send", (lambda m: [b.zov, "w1", str(sink.port), os.path.join(inp, "att_%d.bin" % m)]) if sink else None),
                ("W2 POP3", (lambda m: [b.zov, "w2", str(dove.port), "alice" if m != 1 else "bob",
                                        "secret1" if m != 1 else "secret2", "1", fresh_dir("out", "mem"),
                                        os.path.join(WORK, "out", "mem")]) if dove else None),
                ("W2b source", lambda m: [b.zov, "w2b", os.path.join(inp, "msg_%d.eml" % m), fresh_dir("out", "mem"),
                                          os.path.join(WORK, "out", "mem")]),
            ):
                if argv_for is None:
                    continue
                cells = []
                for m in (1, a.mib):
                    rss = []
                    for _ in range(3):
                        _, _, x, ok, why = run_once(Program("mem", argv_for(m)))
                        if sink:
                            sink.sessions_seen = sink.sessions()
                        if ok:
                            rss.append(x)
                    cells.append("%.1f" % max(rss) if rss else "failed")
                mem.append((label, cells))
    finally:
        if sink:
            sink.stop()
        if dove:
            dove.stop()

    when = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    info = ("%s, %d timed rounds (+1 warm-up), seed %d, %s, %d CPUs; rate = attachment (or input) MiB per "
            "second of the median wall time, or messages per second; ratio = median time / library median "
            "time (above 1: the library is faster)" % (when, a.rounds, SEED, os.uname().release, os.cpu_count()))
    print(info)
    print()
    print(table(W, a.rounds, False))
    if mem:
        print()
        print("Library peak RSS (MiB, max of 3 runs): %-12s %8s %8s" % ("", "1 MiB", "%d MiB" % a.mib))
        for label, cells in mem:
            print("  %-36s %8s %8s" % (label, cells[0], cells[1]))
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write(info + "\n\n" + table(W, a.rounds, True) + "\n")
            if mem:
                f.write("\n| library peak RSS (MiB) | 1 MiB | %d MiB |\n|---|---|---|\n" % a.mib)
                for label, cells in mem:
                    f.write("| %s | %s | %s |\n" % (label, cells[0], cells[1]))
    failed = [(n, p.name) for n, _, _, ps in W for p in ps if p.failures]
    if failed:
        print("\nruns that failed (not in the medians): " + ", ".join("%s / %s" % x for x in failed))


WORK = "/tmp/zov-bench"
SPAWN = None
if __name__ == "__main__":
    main()
