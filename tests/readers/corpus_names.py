#!/usr/bin/env python3
"""Lists the attachment names of the corpus that come in encoded forms (RFC 2047 words in
name= or filename=, RFC 2231 parameters), as Python's email package (policy.default) decodes
them, from the corpus references. One TSV line per part:

  <message file> TAB <name as UTF-8, hex> TAB <sha256 of the decoded bytes> TAB <transfer encoding>

Usage: corpus_names.py CORPUS_DIR
"""
import json
import os
import sys


def encoded(part):
    raw = [part.get("name_param_raw"), part.get("filename_param_raw")]
    for r in raw:
        if isinstance(r, list):
            return True  # RFC 2231: (charset, language, value)
        if isinstance(r, str) and "=?" in r:
            return True
    return False


def main():
    root = sys.argv[1]
    refs = os.path.join(root, "reference")
    for name in sorted(os.listdir(refs)):
        if name.startswith("_") or not name.endswith(".json"):
            continue
        ref = json.load(open(os.path.join(refs, name), encoding="utf-8"))
        for part in ref.get("parts", []):
            filename = part.get("default", {}).get("filename_default")
            if not filename or not encoded(part) or part.get("sha256") is None:
                continue
            try:
                data = filename.encode("utf-8")
            except UnicodeEncodeError:
                continue  # undecodable bytes Python kept as surrogates
            print("%s\t%s\t%s\t%s" % (name[:-5] + ".eml", data.hex(), part["sha256"],
                                     (part.get("transfer_encoding") or "7bit").lower()))


main()
