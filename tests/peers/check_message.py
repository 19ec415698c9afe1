#!/usr/bin/env python3
"""Checks a composed Internet message with Python's email package.

Usage: check_message.py MESSAGE_FILE EXPECTED.json

MESSAGE_FILE is either a stored message (.eml) or, with "data_block": true in the JSON, the
raw bytes of an SMTP DATA phase (dot-stuffed, ending with CR LF "." CR LF), which are
unstuffed first. EXPECTED.json may hold:

  "data_block":  true when the file is a DATA block
  "structure":   the MIME tree, e.g. "multipart/mixed[text/plain,application/octet-stream]"
  "headers":     {name: exact value} of the top-level header
  "absent_headers": [names that must not appear]
  "parts":       [{"content_type", "filename", "file", "disposition", "content_id",
                   "encoding", "text", "rfc822_file"}]; each entry is matched to the
                 leaf part with that filename (or, without a filename, to the n-th leaf
                 part of that content type). "file" must equal the decoded bytes;
                 "text" the decoded text (line ends as CR LF); "rfc822_file" names a stored
                 message whose lines must appear, in order and unchanged, in the part.

Every part is also checked for parser defects (missing or unclosed boundaries and the like).
Prints OK and exits 0, or prints each problem and exits 1.
"""
import email
import email.policy
import json
import sys


def unstuff(data):
    if not data.endswith(b"\r\n.\r\n") and data != b".\r\n":
        raise ValueError("DATA block does not end with CR LF . CR LF")
    body = data[: -3]
    lines = body.split(b"\r\n")
    out = []
    for line in lines:
        if line.startswith(b"."):
            if not line.startswith(b".."):
                raise ValueError("unstuffed line starting with '.': %r" % line[:40])
            line = line[1:]
        out.append(line)
    return b"\r\n".join(out)


def tree(part):
    ctype = part.get_content_type()
    if part.is_multipart() and ctype.startswith("multipart/"):
        return ctype + "[" + ",".join(tree(p) for p in part.get_payload()) + "]"
    return ctype


def leaves(part):
    if part.is_multipart() and part.get_content_type().startswith("multipart/"):
        for p in part.get_payload():
            yield from leaves(p)
    else:
        yield part


def walk_defects(part, path, problems):
    for d in part.defects:
        problems.append("%s: parser defect %s" % (path, type(d).__name__))
    if part.is_multipart() and part.get_content_type().startswith("multipart/"):
        for i, p in enumerate(part.get_payload()):
            walk_defects(p, "%s.%d" % (path, i + 1), problems)


def check(raw, expected):
    problems = []
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    walk_defects(msg, "message", problems)

    if "structure" in expected and tree(msg) != expected["structure"]:
        problems.append("structure %s, expected %s" % (tree(msg), expected["structure"]))

    for name, value in expected.get("headers", {}).items():
        got = msg.get_all(name)
        if got is None:
            problems.append("header %s missing" % name)
        elif len(got) != 1 or got[0] != value:
            problems.append("header %s is %r, expected %r" % (name, got, value))
    for name in expected.get("absent_headers", []):
        if msg.get(name) is not None:
            problems.append("header %s present: %r" % (name, msg.get(name)))

    all_leaves = list(leaves(msg))
    used_by_type = {}
    for want in expected.get("parts", []):
        part = None
        if "filename" in want:
            for p in all_leaves:
                if p.get_filename() == want["filename"]:
                    part = p
                    break
        else:
            ctype = want.get("content_type", "")
            index = used_by_type.get(ctype, 0)
            matching = [p for p in all_leaves if p.get_content_type() == ctype]
            if index < len(matching):
                part = matching[index]
            used_by_type[ctype] = index + 1
        label = want.get("filename", want.get("content_type", "?"))
        if part is None:
            problems.append("part %s not found" % label)
            continue
        if "content_type" in want and part.get_content_type() != want["content_type"]:
            problems.append("part %s: type %s, expected %s"
                            % (label, part.get_content_type(), want["content_type"]))
        if "disposition" in want:
            disp = (part.get("Content-Disposition") or "").split(";")[0].strip().lower()
            if disp != want["disposition"]:
                problems.append("part %s: disposition %r, expected %r" % (label, disp, want["disposition"]))
        if "content_id" in want and part.get("Content-ID") != want["content_id"]:
            problems.append("part %s: Content-ID %r, expected %r"
                            % (label, part.get("Content-ID"), want["content_id"]))
        if "encoding" in want:
            enc = (part.get("Content-Transfer-Encoding") or "").strip().lower()
            if enc != want["encoding"]:
                problems.append("part %s: encoding %r, expected %r" % (label, enc, want["encoding"]))
        if "file" in want:
            with open(want["file"], "rb") as f:
                data = f.read()
            got = part.get_payload(decode=True)
            if got != data:
                problems.append("part %s: %d decoded bytes differ from the %d bytes of %s"
                                % (label, len(got or b""), len(data), want["file"]))
        if "text" in want:
            got = part.get_payload(decode=True) or b""
            if got.rstrip(b"\r\n") != want["text"].encode("latin-1").rstrip(b"\r\n"):
                problems.append("part %s: text %r, expected %r" % (label, got[:200], want["text"][:200]))
        if "rfc822_file" in want:
            with open(want["rfc822_file"], "rb") as f:
                lines = f.read().replace(b"\r\n", b"\n").split(b"\n")
            if part.get_content_type() == "message/rfc822":
                inner = part.get_payload(0)
                body = inner.as_bytes(policy=email.policy.compat32.clone(linesep="\n"))
            else:
                body = part.get_payload(decode=True) or b""
            got_lines = body.replace(b"\r\n", b"\n").split(b"\n")
            pos = 0
            for line in lines:
                if not line:
                    continue
                while pos < len(got_lines) and got_lines[pos] != line:
                    pos += 1
                if pos == len(got_lines):
                    problems.append("part %s: line %r of %s not found in order"
                                    % (label, line[:60], want["rfc822_file"]))
                    break
                pos += 1
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    with open(sys.argv[2]) as f:
        expected = json.load(f)
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    try:
        if expected.get("data_block"):
            raw = unstuff(raw)
        problems = check(raw, expected)
    except Exception as e:  # a parse failure is a finding, not a crash
        problems = ["cannot check: %s: %s" % (type(e).__name__, e)]
    if problems:
        for p in problems:
            print(p)
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
