#!/usr/bin/env python3
"""Writes the rename fuzz target's seed archives into the folder given: the editor tests'
archive kinds, each small enough to mutate quickly."""
import os
import subprocess
import sys

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "editor", "zipfixture.py")

SEEDS = {
    "plain.zip": ["plain"],
    "stream.zip": ["stream"],
    "bare-descriptor.zip": ["bare-descriptor"],
    "infozip-comment.zip": ["infozip", "--comment", "seed comment"],
    "infozip-piped.zip": ["infozip-piped"],
    "infozip-encrypted.zip": ["infozip-encrypted"],
    "stub.zip": ["plain", "--stub"],
    "gap.zip": ["plain", "--gap", "40"],
    "zip64.zip": ["zip64"],
    "local-zip64.zip": ["local-zip64"],
    "empty.zip": ["empty", "--comment", "c"],
    "folder.zip": ["folder"],
    # The faults the editor once had: a false end record at the end of the comment, an
    # empty archive glued behind, a stub its writer did not count.
    "false-end.zip": ["plain", "--comment-hex", "504b0506" + "00" * 18],
    "glued.zip": ["plain", "--glue-empty"],
    "raw-stub.zip": ["plain", "--raw-stub"],
}

# Seeds made by changing fields of a plain archive's end record: (offset, 16-bit value).
EDITED = {
    "undercount.zip": [(8, 7), (10, 7)],
    "volume.zip": [(4, 1), (6, 1)],
}

def main(folder):
    os.makedirs(folder, exist_ok=True)
    for name, args in SEEDS.items():
        subprocess.run([sys.executable, FIXTURE, "make", os.path.join(folder, name)] + args, check=True)
    for name, edits in EDITED.items():
        path = os.path.join(folder, name)
        subprocess.run([sys.executable, FIXTURE, "make", path, "plain"], check=True)
        data = bytearray(open(path, "rb").read())
        end = data.rfind(b"PK\x05\x06")
        for offset, value in edits:
            data[end + offset:end + offset + 2] = value.to_bytes(2, "little")
        open(path, "wb").write(bytes(data))
    return 0

if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
