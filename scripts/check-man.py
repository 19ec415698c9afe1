#!/usr/bin/env python3
"""Checks that the zovmail(1) manual page covers the program it comes with: every command of
`zovmail --help` and every option of each `zovmail COMMAND --help` has its entry, every
account file key of tools/zovmail/account.c is described, and groff renders the page
without a warning.

    check-man.py ZOVMAIL-PROGRAM MAN-PAGE ACCOUNT-SOURCE
"""
import re
import shutil
import subprocess
import sys


def main() -> int:
    program, page_path, account_source = sys.argv[1:4]
    page = open(page_path, encoding="utf-8").read()
    plain = page.replace("\\-", "-").replace("\\fB", "").replace("\\fR", "").replace("\\fI", "")
    problems = []

    top = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
    listed = top.split("Commands:", 1)[1].split("\n\n", 1)[0]
    commands = re.findall(r"^  ([a-z0-9-]+) {2,}", listed, re.M)
    if len(commands) < 5:
        problems.append(f"--help lists only {commands}")
    options = set(re.findall(r"--([a-z0-9-]+)", top))
    for command in commands:
        section = plain.split(".SH COMMANDS", 1)[-1].split(".SH ", 1)[0]
        if not re.search(r"^\.TP\n\.(B|BI|BR)\s+" + re.escape(command) + r"\b", section, re.M):
            problems.append(f"command {command} has no entry under COMMANDS")
        usage = subprocess.run([program, command, "--help"], capture_output=True, text=True,
                               check=True).stdout
        options |= set(re.findall(r"^  --([a-z0-9-]+)", usage, re.M))
    for option in sorted(options):
        if not re.search(r"^\.(B|BI|BR)\s+(.*\s)?--" + re.escape(option) + r"\b", plain, re.M):
            problems.append(f"option --{option} has no entry")

    version = subprocess.run([program, "--version"], capture_output=True, text=True,
                             check=True).stdout.split("\n", 1)[0].split()[-1]
    th = re.search(r'^\.TH \S+ 1 "[^"]*" "ZovML ([^"]+)"', page, re.M)
    if not th or th.group(1) != version:
        problems.append(f".TH names version {th.group(1) if th else '?'}, zovmail --version {version}")

    keys = re.findall(r'\[AK_[A-Z_]+\] = "([a-z-]+)"', open(account_source).read())
    for key in keys:
        if not re.search(r"^\.BI?\s+" + re.escape(key) + r"\b", plain, re.M):
            problems.append(f"account key {key} is not described")

    if shutil.which("groff"):
        warnings = subprocess.run(["groff", "-man", "-ww", "-z", page_path], capture_output=True,
                                  text=True).stderr.strip()
        if warnings:
            problems.append("groff warns:\n" + warnings)

    for p in problems:
        print(f"{page_path}: {p}")
    print(f"{len(commands)} commands, {len(options)} options, {len(keys)} account keys checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
