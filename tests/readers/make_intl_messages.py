#!/usr/bin/env python3
"""Writes messages made by Python's email package (policy.default): UTF-8 subjects and
display names, attachments with names in several scripts (RFC 2231 forms, continued when
long) and one name in a legacy character set, each twice: with CR LF and with bare LF line
ends. Prints, per message, what Python's own reader gives back of it, as TSV lines:

  <file stem> TAB subject TAB from-display-name TAB <name> TAB <hex bytes> [TAB <name> TAB <hex>]...

Usage: make_intl_messages.py OUTPUT_DIR
"""
import email
import email.policy
import os
import sys
from email.message import EmailMessage

ROWS = [
    ("cyrillic", "Отчёт за квартал: итоги и планы на следующий год, часть первая",
     "Иван Петров", ["отчёт за первый квартал двадцать четвёртого года (окончательный).pdf", "фото.jpg"]),
    ("greek", "Καλημέρα κόσμε", "Νίκος", ["έγγραφο.txt"]),
    ("japanese", "会議の資料について（第二版）", "山田 太郎", ["会議資料_最終版_2024年度_第二四半期.xlsx"]),
    ("chinese", "你好，世界", "王小明", ["报告.docx", "报告.docx"]),
    ("emoji", "Party 🎉 time 😀", "Françoise 🌸", ["🎉 invitation 😀.png"]),
]


def build(subject, display, names):
    m = EmailMessage(policy=email.policy.default)
    m["Subject"] = subject
    m["From"] = email.headerregistry.Address(display, "sender", "example.org")
    m["To"] = "to@example.org"
    m.set_content("Body text é\n")
    for i, n in enumerate(names):
        m.add_attachment(bytes([i, 0, 255, 10, 13]) + n.encode("utf-8"), maintype="application",
                         subtype="octet-stream", filename=n)
    return m


def main():
    out = sys.argv[1]
    lines = []
    for stem, subject, display, names in ROWS:
        m = build(subject, display, names)
        crlf = m.as_bytes(policy=email.policy.default.clone(linesep="\r\n"))
        lf = m.as_bytes(policy=email.policy.default.clone(linesep="\n"))
        open(os.path.join(out, stem + ".crlf.eml"), "wb").write(crlf)
        open(os.path.join(out, stem + ".lf.eml"), "wb").write(lf)
        back = email.message_from_bytes(crlf, policy=email.policy.default)
        fields = [stem, str(back["subject"]), back["from"].addresses[0].display_name]
        for part in back.iter_attachments():
            fields += [part.get_filename(), part.get_payload(decode=True).hex()]
        lines.append("\t".join(fields))
    # One legacy-charset name in RFC 2231 form, and one in an encoded word (Outlook style).
    legacy = ("legacy", b"Subject: =?koi8-r?B?8NLJ18XU?=\r\nFrom: =?iso-8859-5?Q?=BF=E0=D8=D2=D5=E2?= <a@example.org>\r\n"
              b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
              b"Content-Type: text/plain\r\n\r\nx\r\n--b\r\n"
              b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
              b"Content-Disposition: attachment; filename*=iso-8859-1''caf%E9%20cr%E8me.txt\r\n\r\nAAEC\r\n--b\r\n"
              b"Content-Type: application/octet-stream;\r\n name=\"=?windows-1251?B?0e/o8e7q?=.txt\"\r\n"
              b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment\r\n\r\nAwQF\r\n--b--\r\n")
    open(os.path.join(out, "legacy.crlf.eml"), "wb").write(legacy[1])
    open(os.path.join(out, "legacy.lf.eml"), "wb").write(legacy[1].replace(b"\r\n", b"\n"))
    back = email.message_from_bytes(legacy[1], policy=email.policy.default)
    fields = ["legacy", str(back["subject"]), back["from"].addresses[0].display_name]
    for part in back.iter_attachments():
        fields += [part.get_filename(), part.get_payload(decode=True).hex()]
    lines.append("\t".join(fields))
    sys.stdout.write("\n".join(lines) + "\n")


main()
