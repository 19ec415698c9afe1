#!/usr/bin/env python3
"""Reads a stored message with Python's email package (policy.default) and prints what a
mail reader shows of it as JSON: the subject, the display names and addresses of From,
Reply-To, To and CC, and every leaf part with its content type, charset, file name and
decoded bytes (hex), plus the longest header line.

Usage: read_message.py MESSAGE_FILE
"""
import email
import email.policy
import json
import sys


def mailboxes(msg, name):
    header = msg[name]
    if header is None:
        return None
    return [[a.display_name, a.addr_spec] for a in header.addresses]


def main():
    raw = open(sys.argv[1], "rb").read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    head = raw.split(b"\r\n\r\n", 1)[0]
    out = {
        "subject": msg["subject"],
        "from": mailboxes(msg, "from"),
        "reply_to": mailboxes(msg, "reply-to"),
        "to": mailboxes(msg, "to"),
        "cc": mailboxes(msg, "cc"),
        "max_header_line": max(len(l) for l in head.split(b"\r\n")),
        "parts": [],
        "defects": [type(d).__name__ for d in msg.defects],
    }
    for part in msg.walk():
        if part.is_multipart():
            continue
        out["parts"].append({
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "filename": part.get_filename(),
            "data": (part.get_payload(decode=True) or b"").hex(),
            "defects": [type(d).__name__ for d in part.defects],
        })
    print(json.dumps(out, ensure_ascii=False, sort_keys=True))


main()
