#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

Every seed begins with the harness bytes the target reads first (see fuzz/*.cpp): byte 0
is the piece size / close-at-end mode of fuzz_support.h (0x06: pieces of 4096, the peer
closes at the end; 0x00: single bytes; 0x0e: 4096 and the peer falls silent).
The MIME seeds are copies of permissively licensed messages of the shared corpus
(listed in README.md) plus a few written here. Run from anywhere: python3 make_seeds.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.environ.get("ZOV_SHARED_CORPUS", os.path.join(HERE, "..", "..", "..", "shared", "corpus", "messages"))

# Messages of the shared corpus under MIT, Apache-2.0 or BSD-2-Clause (see README.md).
SHARED_MESSAGES = [
    "mime4j-qp-body.eml",
    "mime4j-russian-headers.eml",
    "mime4j-missing-inner-start-boundary.eml",
    "mime4j-weird-boundary.eml",
    "mime4j-base64encoded-rfc822message-nested.eml",
    "mime4j-multipartnestedemptyparts.eml",
    "enmime-qp-ascii-header.eml",
    "enmime-multipart-wo-boundary.eml",
    "enmime-malformed-base64-attach.eml",
    "enmime-bad-final-boundary.eml",
    "enmime-mime-bad-8bit-filename.eml",
    "enmime-attachment-octet.eml",
    "enmime-attachment-only-inline-quoted-printable.eml",
]

CRLF = b"\r\n"


def lines(*items):
    return CRLF.join(x.encode("latin-1") if isinstance(x, str) else x for x in items) + CRLF


def write(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def smtp_reply():
    write("smtp_reply", "single", b"\x06" + lines("250 ok"))
    write("smtp_reply", "multi", b"\x06" + lines("250-mail.example.org", "250-AUTH LOGIN PLAIN CRAM-MD5", "250-SIZE 1000000", "250 HELP"))
    write("smtp_reply", "pieces", b"\x00" + lines("250-first", "250 last"))
    write("smtp_reply", "error", b"\x06" + lines("550 5.1.1 no such user"))
    write("smtp_reply", "cut", b"\x02" + b"250-one\r\n250")
    write("smtp_reply", "silent", b"\x0e" + b"220-greeting\r\n")
    write("smtp_reply", "bare-code", b"\x06" + lines("354"))
    write("smtp_reply", "long", b"\x05" + b"250-" + b"x" * 9000 + CRLF + b"250 end" + CRLF)


def pop3_reply():
    write("pop3_reply", "ok", b"\x06\x00" + lines("+OK ready"))
    write("pop3_reply", "err", b"\x06\x00" + lines("-ERR no"))
    write("pop3_reply", "stat", b"\x06\x01" + lines("+OK 2 320"))
    write("pop3_reply", "list", b"\x06\x02" + lines("+OK 1 120"))
    write("pop3_reply", "dele", b"\x03\x03" + lines("+OK message 1 deleted"))
    write("pop3_reply", "silent", b"\x0e\x01")


def pop3_lists():
    top = lines("+OK top of message follows", "From: a@example.org", "Subject: hi", "", "..dot line", "body", ".")
    write("pop3_lists", "top", b"\x06\x04\x40" + top)
    write("pop3_lists", "top-block", b"\x03\x06\x80" + top)
    write("pop3_lists", "uidl-one", b"\x06\x01\x20" + lines("+OK 1 whqtswO00WBw418f9t5JxYwZ"))
    write("pop3_lists", "uidl-all", b"\x06\x03\x90" + lines("+OK", "1 whqtswO00WBw418f9t5JxYwZ", "2 QhdPYR:00WBw1Ph7x7", "."))
    write("pop3_lists", "uidl-cut", b"\x01\x03\x10" + b"+OK\r\n1 abc\r\n2 de")
    write("pop3_lists", "long-line", b"\x06\x04\xff" + b"+OK\r\n" + b"a" * 8300 + b".\r\n.\r\n")


def smtp_session():
    base = ["220 fuzz ESMTP ready"]
    tail = ["250 sender ok", "250 rcpt ok", "250 rcpt ok", "354 go ahead", "250 queued", "221 bye"]
    write("smtp_session", "helo", b"\x06\x00" + lines(*(base + ["250 hello"] + tail)))
    write("smtp_session", "ehlo-login", b"\x06\x1f" + lines(*(base + ["250-fuzz", "250-AUTH LOGIN PLAIN CRAM-MD5", "250 SIZE 100",
                                                               "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"] + tail)))
    write("smtp_session", "ehlo-plain", b"\x06\x05" + lines(*(base + ["250-fuzz", "250 AUTH PLAIN", "235 ok"] + tail)))
    write("smtp_session", "ehlo-cram", b"\x03\x03" + lines(*(base + ["250-fuzz", "250 AUTH CRAM-MD5",
                                                              "334 PDQxOTI5NDIzNDEuMTI4Mjg0NzJAc291cmNlZm91ci5hbmRyZXcuY211LmVkdT4=",
                                                              "235 ok"] + tail)))
    write("smtp_session", "refused", b"\x06\x01" + lines("554 go away"))
    write("smtp_session", "rcpt-refused", b"\x00\x00" + lines(*(base + ["250 hello", "250 ok", "550 no such user", "250 reset", "221 bye"])))
    # TLS transitions (byte 1 bits 5-6: mode, bit 7: hold the input for the handshake).
    starttls = base + ["250-fuzz", "250-STARTTLS", "250 AUTH PLAIN"]
    write("smtp_session", "starttls-ahead", b"\x06\x45" + lines(*(starttls + ["220 go", "250 injected"])))
    write("smtp_session", "starttls-handshake", b"\x00\xc5" + lines(*(starttls + ["220 go"])) +
          b"\x16\x03\x03\x00\x2a\x02\x00\x00\x26\x03\x03" + bytes(32) + b"\x00\x13\x01\x00")
    write("smtp_session", "starttls-refused", b"\x06\x45" + lines(*(starttls + ["454 not now"])))
    write("smtp_session", "starttls-optional", b"\x06\x25" + lines(*(base + ["250-fuzz", "250 AUTH PLAIN", "235 ok"] + tail)))
    write("smtp_session", "implicit", b"\x06\xe1" + b"\x15\x03\x03\x00\x02\x02\x28")


def smtp_compose():
    def seed(name, options, to, cc, subject, reply, message, shown, contents, alt=None, headers=None):
        fields = [to, cc, subject, reply, message, shown, contents]
        if alt is not None or headers is not None:
            fields += [alt or "", headers or ""]
        write("smtp_compose", name, bytes([options]) + b"\x00".join(x.encode("latin-1") for x in fields))
    seed("plain", 0x00, "<a@example.org>", "", "hello", "", "Hi there\r\n.\r\nnot the end", "", "")
    seed("attachment", 0x01, "Ann <a@example.org>;<b@example.org>", "<c@example.org>", "with file", "r <r@example.org>",
         "line one\nline two\r.\r\n", "report.pdf", "%PDF-1.4 binary \x01\x02\xff")
    seed("injection", 0x03, "<a@example.org>", "", "x\r\nBcc: <evil@example.org>", "r\r\nX: y", "\r\n.\r\nMAIL FROM:<e@x>", "a\r\nb.txt", "data")
    seed("forward", 0x11, "<a@example.org>", "", "Fwd: x", "", "From: someone\r\n\r\nforwarded\r\n..\r\n", "", "")
    seed("raw", 0x09, "<a@example.org>", "", "raw", "", "\x00\x7f\x80 raw\n.\n", "n.bin", "")
    seed("html", 0x01, "<a@example.org>", "", "html", "", "<p>Hello</p>\r\n.<b>dot</b>", "", "",
         alt="Hello\r\n.\r\ndot line", headers="X-Priority: 1\r\nX-Tag: fuzz")
    seed("headers", 0x40, "<a@example.org>", "", "extra", "", "body", "", "", alt="", headers="X-One: 1")


def pop3_session():
    msg = lines("From: a@example.org", "Subject: s", "", "body", "..dot", ".")
    login = ["+OK POP3 ready <1896.697170952@dbc.mindspring.com>", "+OK", "+OK logged in"]
    rest = ["+OK 1 120", "+OK 1 120", "+OK 1 whqtswO00WBw418f9t5JxYwZ"]
    write("pop3_session", "user-pass", b"\x06\x00" + lines(*(login + rest)) + b"+OK 120 octets\r\n" + msg + lines("+OK bye"))
    write("pop3_session", "apop", b"\x06\x01" + lines(*(["+OK ready <1.2@x>", "+OK maildrop"] + rest)) + b"+OK\r\n" + msg)
    write("pop3_session", "undecoded", b"\x03\x02" + lines(*(login + rest)) + b"+OK\r\n" + msg)
    write("pop3_session", "refused", b"\x06\x00" + lines("+OK ready", "+OK", "-ERR invalid password"))
    write("pop3_session", "cut", b"\x01\x00" + lines(*(login + rest)) + b"+OK\r\nSubject: cut\r\n")
    # TLS transitions (byte 1 bits 2-3: mode, bit 4: hold the input for the handshake).
    capa = ["+OK ready <1.2@x>", "+OK", "USER", "STLS", "."]
    write("pop3_session", "stls-ahead", b"\x06\x08" + lines(*(capa + ["+OK go", "+OK logged in"])))
    write("pop3_session", "stls-handshake", b"\x00\x18" + lines(*(capa + ["+OK go"])) + b"\x16\x03\x03\x00\x01\x02")
    write("pop3_session", "stls-no-capa", b"\x06\x04" + lines(*(["+OK ready", "-ERR", "+OK", "+OK in"] + rest)))
    write("pop3_session", "implicit", b"\x06\x1c" + b"garbage, no handshake\r\n")


def mime():
    for name in SHARED_MESSAGES:
        path = os.path.join(SHARED, name)
        with open(path, "rb") as f:
            body = f.read()
        write("mime_decode", name, b"\x06\x00" + body)
    write("mime_decode", "own-escape-names.eml", b"\x06\x06" + lines(
        "From: a@example.org", "Subject: names", "MIME-Version: 1.0",
        'Content-Type: multipart/mixed; boundary="b1"', "", "--b1",
        "Content-Type: text/plain", "", "text", "--b1",
        'Content-Type: application/octet-stream; name="../../escape.bin"',
        "Content-Transfer-Encoding: base64",
        'Content-Disposition: attachment; filename="../../escape.bin"', "", "YWJj", "--b1",
        'Content-Type: text/plain; name="..\\\\..\\\\win.txt"',
        'Content-Disposition: attachment; filename="/etc/abs"', "", "x", "--b1",
        'Content-Type: text/plain; name=".."', "Content-Disposition: attachment; filename=..", "", "y", "--b1",
        'Content-Type: text/plain; name="CON"', "Content-Disposition: attachment", "", "z", "--b1--"))
    write("mime_decode", "own-qp-nested.eml", b"\x03\x3c" + lines(
        "Subject: =?iso-8859-1?q?caf=E9?=", 'Content-Type: multipart/alternative;', '  boundary="outer"', "",
        "--outer", 'Content-Type: multipart/related; boundary="inner"', "", "--inner",
        "Content-Type: text/html", "Content-Transfer-Encoding: quoted-printable", "",
        "<p>soft=", "break =3D</p>", "--inner", "Content-Type: image/gif", "Content-ID: <img1>",
        "Content-Transfer-Encoding: base64", "", "R0lGODlhAQABAAAAACw=", "--inner--", "--outer--"))
    write("mime_decode", "own-rfc822.eml", b"\x06\x08" + lines(
        'Content-Type: multipart/mixed; boundary="m"', "", "--m", "Content-Type: message/rfc822", "",
        "Subject: inner", "", "inner body", "--m--"))


def header():
    write("header_decode", "folded", b"\x06" + lines(
        "Subject: a folded", " subject line", "From: =?windows-1252?b?SGVsbG8=?= <a@example.org>",
        "Content-Type: multipart/mixed;", '\tboundary="xyz"', ""))
    write("header_decode", "encoded", b"\x06" + lines(
        "Subject: =?iso-8859-1?q?=A1Hola,_se=F1or!?=", "From: =?big5?q?x?= =?us-ascii?b?YWJj?=",
        "CC: c@example.org", "Date: Tue, 1 Dec 2026 10:00:00 +0000", ""))
    write("header_decode", "names", b"\x00" + lines(
        "Content-Type: application/octet-stream;", ' name="report.pdf"', "Content-Transfer-Encoding: base64",
        'Content-Disposition: attachment; filename="../up.bin"', ""))
    write("header_decode", "qp", b"\x06" + lines("Content-Transfer-Encoding: quoted-printable", "X: a=3Db=", "X: =\"?=", ""))
    for name in ("mime4j-russian-headers.eml", "enmime-qp-ascii-header.eml"):
        with open(os.path.join(SHARED, name), "rb") as f:
            text = f.read()
        end = text.find(b"\n\n")
        end2 = text.find(b"\r\n\r\n")
        cut = min(x for x in (end, end2, len(text)) if x >= 0)
        write("header_decode", name, b"\x06" + text[:cut] + CRLF + CRLF)


def codecs():
    write("codecs", "decode-b64", b"\x00" + b"YWJj\r\nYWI=\r\nYQ==\r\n")
    write("codecs", "encode", b"\x01" + bytes(range(70)))
    write("codecs", "quote", b"\x02\x20" + b"a=b\r\n\xe9 end ")
    write("codecs", "quote-small", b"\x02\x04abc")
    write("codecs", "uu", b"\x03" + b"M" + b"9&%C" * 15 + b"\r\n")
    write("codecs", "utf8", b"\x04\xe2\x82\xac")
    write("codecs", "utf8-bad", b"\x04\xc3\x41")
    write("codecs", "shorts", b"\x05AB")


def verify():
    for i, text in enumerate([b"<a@example.org>", b"Name <a@b.c>,<x@y>", b"<a@@b>", b"<a b@c>", b"a@b",
                              b"<@b>", b"<a\r\n@b>"]):
        write("verify_format", "addr%d" % i, bytes([i & 3]) + text)


def extract():
    text = b"From: a\r\nSubject: hello\r\nTo: b\r\n"
    write("extract", "key", bytes([80 << 1]) + bytes([8]) + b"subject:" + text)
    write("extract", "line2", bytes([(60 << 1) | 1]) + bytes([10]) + text)
    write("extract", "small", bytes([(5 << 1) | 1]) + bytes([9]) + text)
    write("extract", "nolf", bytes([(100 << 1)]) + bytes([2]) + b"To" + b"To: end of text")


def host_api():
    import struct
    def ip(ch, code, value):
        return bytes([0, ch]) + struct.pack("<hi", code, value)
    def sp(ch, code, text):
        return bytes([1, ch]) + struct.pack("<h", code) + text + b"\x00"
    def dbg(ch, type_, size):
        return bytes([2, ch]) + struct.pack("<h", type_) + bytes([size])
    def stat(ch, type_):
        return bytes([3, ch]) + struct.pack("<h", type_)
    def err(ch, code, size):
        return bytes([4, ch]) + struct.pack("<i", code) + bytes([size])
    def att(a, b, c, d, nulls):
        return bytes([5, 0]) + a + b"\x00" + b + b"\x00" + c + b"\x00" + d + b"\x00" + bytes([nulls])
    def vf(text):
        return bytes([6, 0]) + text + b"\x00"
    write("host_api", "params", ip(0, 17, 500) + ip(1, 23, ord(",")) + ip(0, 62, 7) + sp(0, 53, b"<me@example.org>")
          + sp(0, 57, b"secret") + sp(1, 51, b"X-One: 1\r\nX-Two: 2") + sp(0, 65, b"+0530"))
    write("host_api", "queries", dbg(0, 23, 10) + dbg(0, 21, 5) + dbg(1, 29, 0) + dbg(0, -12, 40) + dbg(0, 40, 8)
          + stat(0, 16) + stat(1, 26) + stat(0, 1001) + dbg(210, 23, 20))
    write("host_api", "errors", err(0, -36, 20) + err(0, -49, 200) + err(1, -77, 5) + err(0, -10061, 30) + err(0, -1005, 9)
          + err(0, 0, 1))
    write("host_api", "attach-params", att(b"text/plain", b"7bit", b"inline", b"X-Extra: 1", 0) + att(b"", b"", b"", b"", 15)
          + stat(0, 1000) + vf(b"<a@b.c>") + vf(b"x <@>"))


def sasl_scram():
    # The server-first message, a LF, the server-final message (RFC 7677's exchange).
    write("sasl_scram", "rfc7677", b"r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096\n"
          b"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=")
    write("sasl_scram", "error", b"r=rOprNGfwEbeRWgbNEkqOx,s=QUJD,i=1,e=x\ne=invalid-proof")


def main():
    smtp_reply()
    pop3_reply()
    pop3_lists()
    smtp_session()
    pop3_session()
    smtp_compose()
    mime()
    header()
    codecs()
    verify()
    extract()
    host_api()
    sasl_scram()
    return 0


if __name__ == "__main__":
    sys.exit(main())
