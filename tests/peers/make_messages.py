#!/usr/bin/python3
"""Writes test messages built by Python's email package, with manifests for the decoder test.

    make_messages.py OUTDIR [SEED]

For every message NN-name it writes into OUTDIR:
    NN-name.eml        the message, CRLF line ends, as a mail client would hand it on
    NN-name.json       the manifest (below)
    NN-name.att/R-K    the bytes the decoder should save for attachment K of run R (a
                       message may be fetched more than once, with other settings)

Python (not the library) builds every message: the legacy API (email.mime, compat32 policy)
and the current one (EmailMessage, default policy), which put their header lines in
different orders. Random contents and the boundaries Python draws come from SEED, so the
same SEED gives the same files.

Manifest (JSON, ASCII). Every text that stands for bytes (names, lines) is a string whose
characters are all below U+0100, one character per byte (Latin-1 mapping):
{
  "message": "NN-name.eml",
  "about": "what the message shows",
  "runs": [                           one retrieval each, with these settings
    {
      "params": {"37": 0},            ZovIntegerParam code -> value for this retrieval
      "attachments": [                in the order the decoder saves them
        {"name": saved file name, "bytes": "NN-name.att/R-K", "size": n, "sha256": hex,
         "content_type": entry of the content-type list, "content_id": the ID in the note
         line or "", "content_id_entry": entry of the content-ID list ("nul" after a part's
         Content-Type line without a Content-ID),
         "note": why the decoder's name or bytes differ from what a MIME reader would make
         of the part; when the saved bytes differ from what Python attached, also
         "attached_bytes": file, "attached_size": n, "attached_sha256": hex (what Python
         attached) and "suffix": the bytes the decoder adds after them}
      ],
      "email_exact": text             the whole e-mail file; "{ATTDIR}" stands for the
                                      attachment directory as given to the library
    }
  ]
}

Where the decoder's defined behaviour differs from what a MIME reader would make of the
message, the manifest holds the decoder's behaviour and says why in "note".
"""
import hashlib
import io
import json
import os
import quopri
import random
import sys
from email import policy
from email.charset import BASE64, QP, Charset
from email.generator import BytesGenerator
from email.header import Header
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

CRLF = b"\r\n"
LEGACY = policy.compat32.clone(linesep="\r\n")
MODERN = policy.default.clone(linesep="\r\n")
DATE = "Tue, 22 Dec 2026 06:00:00 +0000"


def latin(b):
    """Bytes as a manifest text (one character per byte)."""
    return b.decode("latin-1")


def render(msg, pol):
    out = io.BytesIO()
    BytesGenerator(out, mangle_from_=False, policy=pol).flatten(msg)
    data = out.getvalue()
    assert b"\n" not in data.replace(CRLF, b""), "bare LF in the generated message"
    return data


def part_body(message, boundary, marker):
    """The body of the part whose headers hold `marker`: the bytes after the blank line that
    ends its headers, up to (not including) the CR LF in front of the next delimiter line of
    `boundary` (the multipart that holds the part)."""
    at = message.index(marker)
    start = message.index(CRLF + CRLF, at) + 4
    end = message.index(CRLF + b"--" + boundary.encode(), start)
    return message[start:end]


def pdf_like(rng):
    body = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
    body += b"2 0 obj\n<< /Length 512 /Filter /FlateDecode >>\nstream\n"
    body += bytes(rng.getrandbits(8) for _ in range(512))
    body += b"\nendstream\nendobj\nxref\n0 3\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"
    return body


def png_like(rng):
    return (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x06\x00\x00\x00"
            + bytes(rng.getrandbits(8) for _ in range(700)) + b"\x00\x00\x00\x00IEND\xaeB`\x82")


def attachment(filename, data, subtype="octet-stream"):
    """A Base64 application part of the legacy API, named by its Content-Disposition line
    (Python quotes the name)."""
    part = MIMEApplication(data, subtype)
    part.add_header("Content-Disposition", "attachment", filename=filename)
    return part


class Writer:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    def write(self, name, about, message, runs):
        self.count += 1
        stem = "%02d-%s" % (self.count, name)
        with open(os.path.join(self.outdir, stem + ".eml"), "wb") as f:
            f.write(message)
        attdir = os.path.join(self.outdir, stem + ".att")
        os.makedirs(attdir, exist_ok=True)
        manifest_runs = []
        for r, run in enumerate(runs):
            entries = []
            for k, a in enumerate(run["attachments"]):
                saved = a["saved"]
                rel = "%s.att/%d-%d" % (stem, r, k)
                with open(os.path.join(self.outdir, rel), "wb") as f:
                    f.write(saved)
                e = {"name": latin(a["name"]), "bytes": rel, "size": len(saved),
                     "sha256": hashlib.sha256(saved).hexdigest(),
                     "content_type": a["content_type"], "content_id": a.get("content_id", ""),
                     "content_id_entry": a.get("content_id_entry", a.get("content_id") or "nul")}
                if "attached" in a and a["attached"] != saved:
                    attached = a["attached"]
                    assert saved.startswith(attached), stem
                    with open(os.path.join(self.outdir, rel + ".attached"), "wb") as f:
                        f.write(attached)
                    e["attached_bytes"] = rel + ".attached"
                    e["attached_size"] = len(attached)
                    e["attached_sha256"] = hashlib.sha256(attached).hexdigest()
                    e["suffix"] = latin(saved[len(attached):])
                if "note" in a:
                    e["note"] = a["note"]
                entries.append(e)
            manifest_runs.append({
                "params": run.get("params", {}),
                "attachments": entries,
                "email_exact": latin(run["email_exact"]),
            })
        manifest = {"message": stem + ".eml", "about": about, "runs": manifest_runs}
        with open(os.path.join(self.outdir, stem + ".json"), "w", encoding="ascii") as f:
            json.dump(manifest, f, indent=1, ensure_ascii=True)
            f.write("\n")


# A text part or a 7-bit attachment goes to its file line by line, with its line ends; the
# CR LF in front of the next delimiter line belongs to the delimiter in MIME, but the decoder
# copies every line up to the delimiter line, so the saved text ends with one more CR LF.
DELIMITER_CRLF = "the decoder saves every line up to the delimiter line, so the CR LF that " \
                 "MIME counts as part of the delimiter ends the file"

TEXT_BODY = ("Hello Bob,\n\nthe files you asked for are attached.\n"
             "Regards,\nAlice\n")


def note(name, cid=""):
    if cid:
        return b'[Attachment ' + cid.encode() + b' saved to "{ATTDIR}/' + name + b'"]\r\n'
    return b'[Attachment saved to "{ATTDIR}/' + name + b'"]\r\n'


def crlf_lines(text):
    return [line.encode("latin-1") + CRLF for line in text.split("\n")[:-1]]


def legacy_headers(msg, subject, msgid):
    msg["From"] = "Alice <alice@localhost>"
    msg["To"] = "Bob <bob@localhost>"
    msg["Subject"] = subject
    msg["Date"] = DATE
    msg["Message-ID"] = "<%s@zov.test>" % msgid


def legacy_top(msg, subject_line=None):
    """The start of the e-mail file of a legacy message, on a channel that has not yet seen a
    MIME-Version line. Python writes Content-Type before MIME-Version, so the decoder has
    taken the boundary (state 4) before the MIME-Version line and never sets MimeSeen: the
    rest of the top-level header block, the blank line and the first delimiter line are
    kept, as they are for a message whose MIME-Version line is missing."""
    if subject_line is None:
        subject_line = b"Subject: " + msg["Subject"].encode() + CRLF
    return (b"MIME-Version: 1.0\r\n" + b"From: " + msg["From"].encode() + CRLF +
            b"To: " + msg["To"].encode() + CRLF + subject_line + b"Date: " + DATE.encode() + CRLF +
            b"Message-ID: " + msg["Message-ID"].encode() + CRLF + CRLF +
            b"--" + msg.get_boundary().encode() + CRLF)


# The lines of a text part: its body with the line in front of the next delimiter, which is
# empty after Python's body (it ends with a line end).
def text_part(text):
    return b"".join(crlf_lines(text)) + CRLF


def msg_mixed(w, rng):
    """Legacy API: multipart/mixed, a text body, Base64 attachments."""
    binary = bytes(rng.getrandbits(8) for _ in range(5000))
    pdf = pdf_like(rng)
    blank = bytes(rng.getrandbits(8) for _ in range(1234))
    msg = MIMEMultipart("mixed")
    legacy_headers(msg, "Files for you", "mixed")
    msg.attach(MIMEText(TEXT_BODY, "plain"))
    msg.attach(attachment("random.bin", binary))
    msg.attach(attachment("report.pdf", pdf, "pdf"))
    msg.attach(attachment("my report 2026.dat", blank))
    data = render(msg, LEGACY)
    email = (legacy_top(msg) + text_part(TEXT_BODY) +
             note(b"random.bin") + note(b"report.pdf") + note(b"my report 2026.dat"))
    w.write("mixed", "legacy multipart/mixed: text body and three Base64 attachments, one "
            "with blanks in its name", data, [{
                "attachments": [
                    {"name": b"random.bin", "saved": binary, "content_type": "application/octet-stream"},
                    {"name": b"report.pdf", "saved": pdf, "content_type": "application/pdf"},
                    {"name": b"my report 2026.dat", "saved": blank, "content_type": "application/octet-stream"},
                ],
                "email_exact": email,
            }])


def msg_modern(w, rng):
    """Current API: EmailMessage with set_content and add_attachment."""
    binary = bytes(rng.getrandbits(8) for _ in range(3001))
    msg = EmailMessage(policy=policy.default)
    msg["From"] = "Alice <alice@localhost>"
    msg["To"] = "Bob <bob@localhost>"
    msg["Cc"] = "Carol <carol@localhost>"
    msg["Subject"] = "Modern API"
    msg["Date"] = DATE
    msg["Message-ID"] = "<modern@zov.test>"
    msg.set_content(TEXT_BODY)
    msg.add_attachment(binary, maintype="application", subtype="octet-stream", filename="data.bin")
    data = render(msg, MODERN)
    header = data[:data.index(CRLF + CRLF)]
    assert header.index(b"MIME-Version") < header.index(b"Content-Type"), header
    # Here MIME-Version comes first: the decoder knows the message is MIME, leaves out the
    # Message-ID line and every line from the blank line to the first part's headers (the
    # blank line that ends the top-level headers is kept).
    email = (b"From: Alice <alice@localhost>\r\nTo: Bob <bob@localhost>\r\nCc: Carol <carol@localhost>\r\n"
             b"Subject: Modern API\r\nDate: " + DATE.encode() + CRLF + CRLF +
             b"".join(crlf_lines(TEXT_BODY)) + CRLF + note(b"data.bin"))
    w.write("modern", "EmailMessage: MIME-Version before Content-Type, a Cc line, one attachment",
            data, [{
                "attachments": [{"name": b"data.bin", "saved": binary, "content_type": "application/octet-stream"}],
                "email_exact": email,
            }])


def msg_nested(w, rng):
    """multipart/related > multipart/mixed > multipart/alternative, an inline image."""
    pdf = pdf_like(rng)
    png = png_like(rng)
    html = "<html><body><p>See the <b>logo</b>:</p><img src=\"cid:logo@zov.test\"></body></html>\n"
    alt = MIMEMultipart("alternative")
    alt.attach(MIMEText("Plain text version.\n", "plain"))
    alt.attach(MIMEText(html, "html"))
    mixed = MIMEMultipart("mixed")
    mixed.attach(alt)
    mixed.attach(attachment("nested.pdf", pdf, "pdf"))
    related = MIMEMultipart("related")
    legacy_headers(related, "Nested parts", "nested")
    related.attach(mixed)
    image = MIMEImage(png, "png")
    image.add_header("Content-ID", "<logo@zov.test>")
    image.add_header("Content-Disposition", "inline", filename="logo.png")
    related.attach(image)
    data = render(related, LEGACY)
    w.write("nested", "three nested multiparts; an inline image with a Content-ID and a file name",
            data, [{
                "attachments": [
                    {"name": b"nested.pdf", "saved": pdf, "content_type": "application/pdf"},
                    {"name": b"logo.png", "saved": png, "content_type": "image/png",
                     "content_id": "<logo@zov.test>"},
                ],
                # Both alternatives are text parts: the decoder writes both.
                "email_exact": (legacy_top(related) + text_part("Plain text version.\n") + text_part(html) +
                                note(b"nested.pdf") + note(b"logo.png", "<logo@zov.test>")),
            }])


def msg_encoded(w, rng, kind):
    """An encoded-word Subject and encoded-word file names."""
    text = "Gr\u00fc\u00dfe aus K\u00f6ln"
    cs = Charset("iso-8859-1")
    if kind == "b":
        cs.header_encoding = BASE64
    subject = Header(text, cs).encode()
    assert subject.lower().startswith("=?iso-8859-1?" + kind + "?"), subject
    msg = MIMEMultipart("mixed")
    legacy_headers(msg, subject, "encoded-" + kind)
    msg.attach(MIMEText(TEXT_BODY, "plain"))
    subject_line = b"Subject: " + subject.encode() + CRLF
    if kind == "q":
        # Q words keep their underscores: the decoder turns =XX into bytes and nothing else.
        decoded = b"Subject: Gr\xfc\xdfe_aus_K\xf6ln\r\n"
    else:
        # A B word is decoded in place: its marker (=?iso-8859-1?b?) is cut out first, then
        # the decoded text with blanks after it fills the room of the encoded text and its
        # "?=" before the CR LF.
        word = subject[len("=?iso-8859-1?b?"):]
        plain = "Gr\u00fc\u00dfe aus K\u00f6ln".encode("latin-1")
        decoded = b"Subject: " + plain + b" " * (len(word) - len(plain)) + CRLF
    runs = {"attachments": []}
    notes = b""
    names = [
        ("Gr\u00fc\u00dfe.txt", "iso-8859-1", "q", b"Gr\xfc\xdfe.txt", None),
        ("\u00c4rger.bin", "iso-8859-1", "b", b"\xc4rger.bin", None),
        # Only iso-8859-1, windows-1252, big5 and us-ascii words are decoded; a utf-8 word
        # stays as it is and its "=" and "?" become "_" like any other illegal character.
        ("Gr\u00fc\u00dfe.txt", "utf-8", "q", None,
         "utf-8 encoded words are not decoded by design; the word is cleaned as written"),
    ]
    for i, (name, charset, enc, saved_name, why) in enumerate(names):
        c = Charset(charset)
        c.header_encoding = BASE64 if enc == "b" else QP
        word = Header(name, c).encode()
        payload = bytes(rng.getrandbits(8) for _ in range(700 + i))
        msg.attach(attachment(word, payload))
        if saved_name is None:
            saved_name = word.encode().replace(b"=", b"_").replace(b"?", b"_")
        entry = {"name": saved_name, "saved": payload, "content_type": "application/octet-stream"}
        if why:
            entry["note"] = why
        runs["attachments"].append(entry)
        notes += note(saved_name)
    data = render(msg, LEGACY)
    assert subject_line in data
    runs["email_exact"] = legacy_top(msg, decoded) + text_part(TEXT_BODY) + notes
    w.write("encoded-" + kind, "iso-8859-1 %s-encoded Subject; encoded-word file names in "
            "iso-8859-1 (Q and B) and utf-8" % kind.upper(), data, [runs])


QP_TEXT = ("Quoted-printable text in iso-8859-1: Gr\u00fc\u00dfe, \u00e4\u00f6\u00fc \u00c4\u00d6\u00dc \u00df.\n"
           "An equals sign = stays, a question mark ? too, =41 is no escape here.\n"
           ".A line that begins with a dot\n"
           "..and one with two dots\n"
           "A long line " + "that goes on and on " * 12 + "until it must be broken softly.\n"
           "Trailing blanks   \n"
           "\n"
           "Last line.\n")


def msg_qp(w, rng):
    qp = MIMEText(QP_TEXT, "plain", "iso-8859-1")
    assert qp["Content-Transfer-Encoding"] == "quoted-printable"
    qp.add_header("Content-Disposition", "attachment", filename="notes.txt")
    msg = MIMEMultipart("mixed")
    legacy_headers(msg, "Quoted-printable attachment", "qp")
    msg.attach(MIMEText(TEXT_BODY, "plain"))
    msg.attach(qp)
    data = render(msg, LEGACY)
    attached = QP_TEXT.replace("\n", "\r\n").encode("latin-1")
    body = part_body(data, msg.get_boundary(), b'filename="notes.txt"')
    assert b"=\r\n" in body, "no soft line break in the quoted-printable body"
    assert quopri.decodestring(body) == attached
    w.write("qp", "a quoted-printable text attachment with soft breaks, =XX bytes and dot lines",
            data, [{
                "attachments": [{"name": b"notes.txt", "saved": attached + CRLF, "attached": attached,
                                 "content_type": "text/plain", "note": DELIMITER_CRLF}],
                "email_exact": legacy_top(msg) + text_part(TEXT_BODY) + note(b"notes.txt"),
            }])


def msg_rfc822(w, rng):
    inner_bin = bytes(rng.getrandbits(8) for _ in range(2222))
    inner = MIMEMultipart("mixed")
    inner["From"] = "Carol <carol@localhost>"
    inner["To"] = "Alice <alice@localhost>"
    inner["Subject"] = "The forwarded one"
    inner["Date"] = DATE
    inner.attach(MIMEText("Inner text.\n.inner dot line\n", "plain"))
    inner.attach(attachment("inner.bin", inner_bin))
    outer_bin = bytes(rng.getrandbits(8) for _ in range(999))
    msg = MIMEMultipart("mixed")
    legacy_headers(msg, "Fwd: The forwarded one", "rfc822")
    msg.attach(MIMEText("See the forwarded message.\n", "plain"))
    msg.attach(MIMEMessage(inner))
    msg.attach(attachment("after.bin", outer_bin))
    data = render(msg, LEGACY)
    rfc822 = part_body(data, msg.get_boundary(), b"Content-Type: message/rfc822")
    assert rfc822.startswith(b"Content-Type: multipart/mixed") and rfc822.endswith(b"--\r\n"), rfc822[-80:]
    assert b"Content-Disposition" not in data[data.index(b"message/rfc822"):data.index(rfc822)]
    w.write("rfc822", "a message/rfc822 part without Content-Disposition, decoded (37 = 0) and "
            "kept whole (37 = 1)", data, [
                {"params": {"37": 0},
                 "attachments": [
                     {"name": b"inner.bin", "saved": inner_bin, "content_type": "application/octet-stream"},
                     {"name": b"after.bin", "saved": outer_bin, "content_type": "application/octet-stream"},
                 ],
                 # The blank line that ends the message/rfc822 part's headers is passed on; the
                 # inner message's header lines are not, its text part is.
                 "email_exact": (legacy_top(msg) + text_part("See the forwarded message.\n") + CRLF +
                                 text_part("Inner text.\n.inner dot line\n") +
                                 note(b"inner.bin") + note(b"after.bin"))},
                {"params": {"37": 1},
                 "attachments": [
                     {"name": b"rfc822.txt", "saved": rfc822 + CRLF, "attached": rfc822,
                      "content_type": "message/rfc822", "note": DELIMITER_CRLF},
                     {"name": b"after.bin", "saved": outer_bin, "content_type": "application/octet-stream"},
                 ],
                 "email_exact": (legacy_top(msg) + text_part("See the forwarded message.\n") +
                                 note(b"rfc822.txt") + note(b"after.bin"))},
            ])


DOT_TEXT = ".A body line that begins with a dot\n..two dots\n.\nThe line above is one dot.\n"


def msg_dots(w, rng):
    msg = MIMEMultipart("mixed")
    legacy_headers(msg, "Dots", "dots")
    msg.attach(MIMEText(DOT_TEXT, "plain"))
    dots = MIMEText("." * 3 + "\n.\n.x\n", "plain")
    dots.add_header("Content-Disposition", "attachment", filename="dots.txt")
    msg.attach(dots)
    data = render(msg, LEGACY)
    assert CRLF + b".\r\n" in data
    attached = b"...\r\n.\r\n.x\r\n"
    w.write("dots", "lines that begin with a dot (stuffed by the POP3 server) in the body and in "
            "a 7-bit attachment", data, [{
                "attachments": [{"name": b"dots.txt", "saved": attached + CRLF, "attached": attached,
                                 "content_type": "text/plain", "note": DELIMITER_CRLF}],
                "email_exact": legacy_top(msg) + text_part(DOT_TEXT) + note(b"dots.txt"),
            }])


def msg_large(w, rng):
    big = rng.randbytes(2 * 1024 * 1024)
    msg = MIMEMultipart("mixed")
    legacy_headers(msg, "Large", "large")
    msg.attach(MIMEText(TEXT_BODY, "plain"))
    msg.attach(attachment("big.bin", big))
    data = render(msg, LEGACY)
    w.write("large", "a 2 MiB Base64 attachment", data, [{
        "attachments": [{"name": b"big.bin", "saved": big, "content_type": "application/octet-stream"}],
        "email_exact": legacy_top(msg) + text_part(TEXT_BODY) + note(b"big.bin"),
    }])


def msg_names(w, rng):
    """File names that carry paths: only the part after the last backslash, slash or colon is
    kept, and every other character a file name may not hold becomes "_"."""
    msg = MIMEMultipart("mixed")
    legacy_headers(msg, "Names with paths", "names")
    msg.attach(MIMEText(TEXT_BODY, "plain"))
    long_name = "a_rather_long_file_name_that_does_not_fit_on_one_header_line_of_78_characters.bin"
    cases = [("C:\\temp\\win.txt", b"win.txt"), ("../../escape.bin", b"escape.bin"),
             ("dir/sub:name?.txt", b"name_.txt"), (long_name, long_name.encode())]
    attachments = []
    for i, (name, saved_name) in enumerate(cases):
        payload = bytes(rng.getrandbits(8) for _ in range(300 + i))
        msg.attach(attachment(name, payload))
        attachments.append({"name": saved_name, "saved": payload, "content_type": "application/octet-stream"})
    # Named in both header lines, as many mail programs do: one file.
    twice = MIMEText("Named twice.\n", "plain")
    twice.set_param("name", "both.txt")
    twice.add_header("Content-Disposition", "attachment", filename="both.txt")
    msg.attach(twice)
    attachments.append({"name": b"both.txt", "saved": b"Named twice.\r\n" + CRLF, "attached": b"Named twice.\r\n",
                        "content_type": "text/plain", "note": DELIMITER_CRLF})
    data = render(msg, LEGACY)
    assert b'filename="' + long_name.encode() + b'"\r\n' in data  # one header line of over 100 characters
    assert b'; name="both.txt"' in data and b'filename="both.txt"' in data
    w.write("names", "file names with directories, a drive, a colon, a question mark; a long "
            "name; a name given by both Content-Type and Content-Disposition", data, [{
        "attachments": attachments,
        "email_exact": legacy_top(msg) + text_part(TEXT_BODY) + b"".join(note(a["name"]) for a in attachments),
    }])


def msg_modern_related(w, rng):
    """Current API: text, HTML with an inline image (add_related), and an attachment."""
    png = png_like(rng)
    binary = bytes(rng.getrandbits(8) for _ in range(1500))
    html = '<p>Our <b>logo</b>: <img src="cid:logo2@zov.test"></p>\n'
    msg = EmailMessage(policy=policy.default)
    msg["From"] = "Alice <alice@localhost>"
    msg["To"] = "Bob <bob@localhost>"
    msg["Subject"] = "HTML with an inline image"
    msg["Date"] = DATE
    msg["Message-ID"] = "<modern-related@zov.test>"
    msg.set_content("Plain part.\n")
    msg.add_alternative(html, subtype="html")
    msg.get_payload()[1].add_related(png, "image", "png", cid="<logo2@zov.test>")
    msg.add_attachment(binary, maintype="application", subtype="octet-stream", filename="summary 2026.bin")
    data = render(msg, MODERN)
    image_headers = data[data.index(b"Content-Type: image/png"):]
    image_headers = image_headers[:image_headers.index(CRLF + CRLF)]
    assert b"Content-Disposition: inline\r\n" in image_headers + CRLF and b"name=" not in image_headers
    w.write("modern-related", "EmailMessage add_related: an inline image with a bare "
            "'Content-Disposition: inline' and no file name, plus an attachment", data, [{
                "attachments": [{"name": b"summary 2026.bin", "saved": binary,
                                 "content_type": "application/octet-stream"}],
                # A bare "Content-Disposition: inline" makes the decoder write the part's
                # decoded bytes into the e-mail file, whatever its type; the image gets no file
                # of its own (it has no name, and an inline part is never saved unnamed). Its
                # bytes end without a line end, so the next note line follows them directly.
                "email_exact": (b"From: Alice <alice@localhost>\r\nTo: Bob <bob@localhost>\r\n"
                                b"Subject: HTML with an inline image\r\nDate: " + DATE.encode() + CRLF + CRLF +
                                text_part("Plain part.\n") + text_part(html) + png + note(b"summary 2026.bin")),
            }])


def msg_single_part(w, rng):
    """A message that is one Base64 attachment, without multipart (as scanners send them)."""
    pdf = pdf_like(rng)
    msg = MIMEApplication(pdf, "pdf")
    legacy_headers(msg, "Scanned document", "single")
    msg.add_header("Content-Disposition", "attachment", filename="scan.pdf")
    data = render(msg, LEGACY)
    assert data.index(b"Content-Type") < data.index(b"MIME-Version") < data.index(b"From:")
    w.write("single-part", "a single-part message whose body is a named Base64 attachment", data, [{
        # The top-level header lines name the file; the content type and ID lists take only
        # part headers, so their entries for it are empty (on a fresh channel).
        "attachments": [{"name": b"scan.pdf", "saved": pdf, "content_type": "", "content_id_entry": ""}],
        # MIME-Version is seen in the top-level headers here (no boundary comes first), so
        # only the kept header lines and the blank line precede the note.
        "email_exact": (b"From: Alice <alice@localhost>\r\nTo: Bob <bob@localhost>\r\n"
                        b"Subject: Scanned document\r\nDate: " + DATE.encode() + CRLF + CRLF + note(b"scan.pdf")),
    }])


def msg_rfc2231(w, rng):
    """Current API: a non-ASCII file name, which Python writes as an RFC 2231 parameter."""
    binary = bytes(rng.getrandbits(8) for _ in range(400))
    msg = EmailMessage(policy=policy.default)
    msg["From"] = "Alice <alice@localhost>"
    msg["To"] = "Bob <bob@localhost>"
    msg["Subject"] = "RFC 2231 name"
    msg["Date"] = DATE
    msg["Message-ID"] = "<rfc2231@zov.test>"
    msg.set_content(TEXT_BODY)
    msg.add_attachment(binary, maintype="application", subtype="octet-stream", filename="Gr\u00fc\u00dfe.bin")
    data = render(msg, MODERN)
    assert b"filename*=utf-8''Gr%C3%BC%C3%9Fe.bin" in data
    top = (b"From: Alice <alice@localhost>\r\nTo: Bob <bob@localhost>\r\nSubject: RFC 2231 name\r\n"
           b"Date: " + DATE.encode() + CRLF + CRLF + text_part(TEXT_BODY))
    # RFC 2231 names are always read: the part is saved under its UTF-8 name, whatever
    # integer parameter 14 (nameless parts) says.
    name = "Gr\u00fc\u00dfe.bin".encode("utf-8")
    w.write("rfc2231", "EmailMessage with a non-ASCII file name (RFC 2231 filename*=), "
            "with and without integer parameter 14", data, [
                {"params": {"14": 0},
                 "attachments": [{"name": name, "saved": binary, "content_type": "application/octet-stream"}],
                 "email_exact": top + note(name)},
                {"params": {"14": 1},
                 "attachments": [{"name": name, "saved": binary, "content_type": "application/octet-stream"}],
                 "email_exact": top + note(name)},
            ])


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: make_messages.py OUTDIR [SEED]", file=sys.stderr)
        return 2
    outdir = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) == 3 else 20261222
    os.makedirs(outdir, exist_ok=True)
    random.seed(seed)  # the boundaries Python draws
    rng = random.Random(seed)
    w = Writer(outdir)
    msg_mixed(w, rng)
    msg_modern(w, rng)
    msg_nested(w, rng)
    msg_encoded(w, rng, "q")
    msg_encoded(w, rng, "b")
    msg_qp(w, rng)
    msg_rfc822(w, rng)
    msg_dots(w, rng)
    msg_large(w, rng)
    msg_names(w, rng)
    msg_modern_related(w, rng)
    msg_single_part(w, rng)
    msg_rfc2231(w, rng)
    print("%d messages in %s" % (w.count, outdir))
    return 0


if __name__ == "__main__":
    sys.exit(main())
