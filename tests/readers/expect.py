#!/usr/bin/env python3
"""Reads a message with two independent readers, Python's email package (policy.default) and
Nodemailer's mailparser (read_message.js), and compares what each shows with EXPECTED.json.

Usage: expect.py MESSAGE_FILE EXPECTED.json

MESSAGE_FILE is a stored message, or with "data_block": true the bytes of an SMTP DATA phase
(unstuffed first). EXPECTED.json may hold "subject", "from", "reply_to", "to", "cc" (lists of
[display name, address]), "text" (the plain body, line ends as LF), "files" ([{"filename",
"data" (hex), "content_type"}], each found by its file name) and "max_header_line" (the
longest header line may not be longer). Prints OK, or each difference; "NO-MAILPARSER" when
its node_modules folder is missing (NODE_PATH or tests/readers/node_modules).
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def unstuff(data):
    if not data.endswith(b"\r\n.\r\n"):
        raise ValueError("DATA block does not end with CR LF . CR LF")
    lines = data[:-3].split(b"\r\n")
    return b"\r\n".join(l[1:] if l.startswith(b".") else l for l in lines)


def node_path():
    for d in (os.environ.get("NODE_PATH", ""), os.path.join(HERE, "node_modules"),
              os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                           "zovml-readers-node", "node_modules")):
        if d and os.path.isdir(os.path.join(d, "mailparser")):
            return d
    return None


def run(cmd, env=None):
    r = subprocess.run(cmd, capture_output=True, env=env, timeout=120)
    if r.returncode != 0:
        return {"error": (r.stdout + r.stderr).decode("utf-8", "replace")}
    return json.loads(r.stdout.decode("utf-8"))


def norm(text):
    return None if text is None else text.replace("\r\n", "\n").rstrip("\n")


def compare(who, got, expected, problems):
    if "error" in got:
        problems.append("%s: %s" % (who, got["error"]))
        return
    for key in ("subject", "from", "reply_to", "to", "cc"):
        if key in expected and got.get(key) != expected[key]:
            problems.append("%s: %s %r, expected %r" % (who, key, got.get(key), expected[key]))
    files = got["attachments"] if who == "mailparser" else got["parts"]
    for want in expected.get("files", []):
        same = [f for f in files if f["filename"] == want["filename"]]
        if len(same) != 1:
            problems.append("%s: %d parts named %r (names: %r)" % (
                who, len(same), want["filename"], [f["filename"] for f in files]))
            continue
        if same[0]["data"] != want["data"]:
            problems.append("%s: bytes of %r differ" % (who, want["filename"]))
        if "content_type" in want and same[0]["content_type"] != want["content_type"]:
            problems.append("%s: %r is %s" % (who, want["filename"], same[0]["content_type"]))
    if "text" in expected:
        if who == "mailparser":
            text = got.get("text")
        else:
            texts = [p for p in got["parts"] if p["content_type"] == "text/plain" and p["filename"] is None]
            text = bytes.fromhex(texts[0]["data"]).decode(texts[0]["charset"] or "ascii", "replace") if texts else None
        if norm(text) != norm(expected["text"]):
            problems.append("%s: text %r, expected %r" % (who, text, expected["text"]))
    if who == "python":
        if "max_header_line" in expected and got["max_header_line"] > expected["max_header_line"]:
            problems.append("python: a header line of %d characters" % got["max_header_line"])
        for p in got["parts"]:
            if p["defects"]:
                problems.append("python: defects %r in %s part" % (p["defects"], p["content_type"]))


def main():
    expected = json.load(open(sys.argv[2], encoding="utf-8"))
    raw = open(sys.argv[1], "rb").read()
    modules = node_path()
    if modules is None:
        print("NO-MAILPARSER")
        return 0
    with tempfile.NamedTemporaryFile(suffix=".eml", delete=False) as f:
        f.write(unstuff(raw) if expected.get("data_block") else raw)
        path = f.name
    try:
        problems = []
        compare("python", run([sys.executable, os.path.join(HERE, "read_message.py"), path]), expected, problems)
        env = dict(os.environ, NODE_PATH=modules)
        compare("mailparser", run(["node", os.path.join(HERE, "read_message.js"), path], env), expected, problems)
    finally:
        os.unlink(path)
    print("\n".join(problems) if problems else "OK")
    return 1 if problems else 0


sys.exit(main())
