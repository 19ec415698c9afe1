#!/usr/bin/env python3
"""Checks that docs/api.md documents the whole public header.

Fails (exit 1) when a function declared in include/zovml.h has no section of its own in the
reference (a heading "### `ZovName`" with its prototype in a C block below it), or when a
ZOV_ macro of the header is not named in backticks anywhere in the reference. Also fails when
the reference has a section for a function the header does not declare (a removed export),
or when a whole program shown in the reference (a C block with a main) does not compile
against the header.

    scripts/check-api-doc.py [include/zovml.h] [docs/api.md]

Prints "N passed, N failed" as its last line.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

repo = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
header_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repo, "include", "zovml.h")
doc_path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(repo, "docs", "api.md")

with open(header_path, encoding="utf-8") as f:
    header = f.read()
try:
    with open(doc_path, encoding="utf-8") as f:
        doc = f.read()
except OSError as e:
    print(f"cannot read {doc_path}: {e}")
    print("0 passed, 1 failed")
    sys.exit(1)

functions = re.findall(r"ZOV_CALL\s+(Zov\w+)\s*\(", header)
macros = sorted(set(re.findall(r"^\s*#\s*define\s+(ZOV_\w+)", header, re.M)))

# Sections: "### `ZovName`" up to the next heading.
sections = {}
for m in re.finditer(r"^###\s+`(Zov\w+)`\s*$(.*?)(?=^#{1,3}\s|\Z)", doc, re.M | re.S):
    sections[m.group(1)] = m.group(2)

problems = []
checked = 0
for name in functions:
    checked += 1
    body = sections.get(name)
    if body is None:
        problems.append(f"function {name}: no section '### `{name}`'")
    elif not re.search(r"```c\n[^`]*\b" + name + r"\s*\(", body):
        problems.append(f"function {name}: its section shows no prototype")
for name in sections:
    if name not in functions:
        checked += 1
        problems.append(f"section {name}: not declared in {os.path.basename(header_path)}")
for name in macros:
    checked += 1
    if not re.search(r"`[^`\n]*\b" + re.escape(name) + r"\b[^`\n]*`", doc):
        problems.append(f"code {name}: not named in the reference")

# Whole programs in the reference (C blocks with a main) must compile against the header.
compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
programs = [b for b in re.findall(r"```c\n(.*?)```", doc, re.S) if re.search(r"\bint main\s*\(", b)]
if compiler:
    include_dir = os.path.dirname(os.path.abspath(header_path))
    for i, program in enumerate(programs, 1):
        checked += 1
        with tempfile.NamedTemporaryFile("w", suffix=".c", delete=False) as f:
            f.write(program)
        try:
            run = subprocess.run([compiler, "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                                  "-I", include_dir, f.name], capture_output=True, text=True)
        finally:
            os.unlink(f.name)
        if run.returncode != 0:
            problems.append(f"program {i} of the reference does not compile:\n{run.stderr}")

for p in problems:
    print("missing:" if not p.startswith("program") else "broken:", p)
print(f"{len(functions)} functions and {len(macros)} ZOV_ codes checked in {doc_path}")
print(f"{checked - len(problems)} passed, {len(problems)} failed")
sys.exit(1 if problems else 0)
