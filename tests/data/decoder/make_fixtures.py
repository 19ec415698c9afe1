#!/usr/bin/env python3
"""Writes the decoder test messages (CRLF line ends) next to this script.

Attachment payloads are fixed byte patterns so the tests can rebuild them:
pdf = bytes(range(256)) * 3, gif_x = b"GIF89a-x" * 40, gif_y = b"GIF89a-y" * 41.
"""
import base64
import os

HERE = os.path.dirname(os.path.abspath(__file__))

PDF = bytes(range(256)) * 3
GIF_X = b"GIF89a-x" * 40
GIF_Y = b"GIF89a-y" * 41


def b64(data):
    text = base64.b64encode(data).decode()
    return [text[i:i + 76] for i in range(0, len(text), 76)]


def write(name, lines):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode("latin-1"))


write("plain.eml", [
    "Received: from relay.example.org by mx.example.org",
    "Message-ID: <1@example.org>",
    "Subject: Plain hello",
    "From: Alice <alice@example.org>",
    "X-Mailer: test",
    "CC: bob@example.org",
    "Date: Tue, 22 Dec 2026 05:00:00 +0000",
    "To: carol@example.org",
    "",
    "First body line.",
    "Content-Type: not a header here",
    "",
    "Last body line.",
])

write("mixed.eml", [
    "From: alice@example.org",
    "To: bob@example.org",
    "Subject: Report",
    "MIME-Version: 1.0",
    'Content-Type: multipart/mixed; boundary="XYZ"',
    "",
    "This is a multi-part message in MIME format.",
    "--XYZ",
    "Content-Type: text/plain; charset=us-ascii",
    "",
    "Hello Bob,",
    "the report is attached.",
    "--XYZ",
    'Content-Type: application/pdf; name="a.pdf"',
    "Content-Transfer-Encoding: base64",
    'Content-Disposition: attachment; filename="a.pdf"',
    "",
] + b64(PDF) + [
    "--XYZ--",
    "",
])

write("two.eml", [
    "From: alice@example.org",
    "Subject: Pictures",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed;",
    ' boundary="b1"',
    "",
    "--b1",
    "Content-Type: text/plain",
    "",
    "Two pictures.",
    "--b1",
    'Content-Type: image/gif; name="x.gif"',
    "Content-ID: <x@example.org>",
    "Content-Transfer-Encoding: base64",
    "",
] + b64(GIF_X) + [
    "--b1",
    "Content-Type: image/gif; name=y.gif",
    "Content-Transfer-Encoding: base64",
    "",
] + b64(GIF_Y) + [
    "--b1--",
])

write("names.eml", [
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=NB",
    "",
    "--NB",
    "Content-Type: text/plain; name=a:b?.txt",
    "Content-Transfer-Encoding: 7bit",
    "",
    "colon and question mark",
    "--NB",
    'Content-Type: application/msword; name="my file.doc"',
    "Content-Transfer-Encoding: base64",
    "",
    base64.b64encode(b"doc bytes").decode(),
    "--NB--",
])

write("inline.eml", [
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=IB",
    "",
    "--IB",
    "Content-Type: text/plain",
    "Content-Transfer-Encoding: quoted-printable",
    "Content-Disposition: inline",
    "",
    "Inline caf=E9 text",
    "--IB",
    "Content-Type: text/plain",
    "Content-Disposition: inline; filename=x.txt",
    "",
    "saved, not shown",
    "--IB--",
])

write("nested.eml", [
    "Subject: Nested",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=OUTER",
    "",
    "--OUTER",
    'Content-Type: multipart/alternative; boundary="INNER"',
    "",
    "--INNER",
    "Content-Type: text/plain",
    "",
    "plain version",
    "--INNER",
    "Content-Type: text/html",
    "",
    "<p>html version</p>",
    "--INNER--",
    "--OUTER",
    "Content-Type: application/octet-stream; name=data.bin",
    "Content-Transfer-Encoding: base64",
    "",
    base64.b64encode(b"\x00\x01binary\xff").decode(),
    "--OUTER--",
])

write("unnamed.eml", [
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=UB",
    "",
    "--UB",
    "Content-Type: application/octet-stream",
    "Content-Transfer-Encoding: base64",
    "",
    "dW5uYW1lZCBw",
    "YXJ0",
    "--UB--",
])

write("rfc822.eml", [
    "Subject: Forward",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=RB",
    "",
    "--RB",
    "Content-Type: text/plain",
    "",
    "See the forwarded message.",
    "--RB",
    "Content-Type: message/rfc822",
    "",
    "Subject: Inner",
    "From: inner@example.org",
    "",
    "Inner body.",
    "--RB--",
])
