#!/usr/bin/env python3
"""Writes base64_reference.txt: random inputs and their Base64 form as produced by Python's
base64.encodebytes (76-character lines), with every line end turned into CR LF.
Each line of the file: <input as hex> <expected output as hex> ("-" for an empty field)."""
import base64
import random

rng = random.Random(20261222)
sizes = list(range(0, 64)) + [113, 114, 115, 170, 171, 172, 228, 1000, 4096, 10001]
with open("base64_reference.txt", "w") as out:
    for n in sizes:
        data = bytes(rng.randrange(256) for _ in range(n))
        enc = base64.encodebytes(data).replace(b"\n", b"\r\n")
        out.write("%s %s\n" % (data.hex() or "-", enc.hex() or "-"))
