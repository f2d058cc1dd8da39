#!/usr/bin/env python3
"""Writes the fuzz targets' seed archives into the folder given: the editor tests'
archive kinds, each small enough to mutate quickly, and a Deflate64 entry for the unzip
engine's own decoder."""
import io
import os
import subprocess
import sys
import zipfile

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

def deflate64_seed(path):
    """A deflated entry relabelled as Deflate64 (method 9): with no match of length 258,
    a deflate stream decodes the same under both."""
    text = b"".join(b"line %d of a seed, with %s\n" % (i, b"words " * (i % 4)) for i in range(40))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("d64.txt", text)
    data = bytearray(buffer.getvalue())
    data[data.find(b"PK\x03\x04") + 8] = 9
    data[data.find(b"PK\x01\x02") + 10] = 9
    open(path, "wb").write(bytes(data))

def main(folder):
    os.makedirs(folder, exist_ok=True)
    for name, args in SEEDS.items():
        subprocess.run([sys.executable, FIXTURE, "make", os.path.join(folder, name)] + args, check=True)
    deflate64_seed(os.path.join(folder, "deflate64.zip"))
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
