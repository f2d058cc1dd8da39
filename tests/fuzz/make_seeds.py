#!/usr/bin/env python3
"""Writes the fuzz targets' seed archives into the folder given: the editor tests'
archive kinds, each small enough to mutate quickly, a Deflate64 entry for the unzip
engine's own decoder, and three stored entries written byte by byte with directories that
disagree with their end records, or archives hidden, glued and stubbed around them."""
import io
import os
import struct
import subprocess
import sys
import zipfile
import zlib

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

THREE = [(b"a.txt", b"alpha"), (b"b.txt", b"bravo bravo"), (b"sub/c.txt", b"charlie in a folder")]


def stored_zip(entries, prefix=b"", counted=False, comment=b""):
    """Stored entries behind `prefix`, their offsets counting it when `counted`."""
    base = len(prefix) if counted else 0
    body, central = b"", b""
    for name, data in entries:
        crc = zlib.crc32(data)
        offset = base + len(body)
        body += struct.pack("<IHHHIIIIHH", 0x04034B50, 20, 0, 0, 0x21, crc, len(data), len(data), len(name), 0)
        body += name + data
        central += struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 45, 20, 0, 0, 0x21, crc, len(data), len(data),
                               len(name), 0, 0, 0, 0, 0, offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), base + len(body),
                      len(comment))
    return prefix + body + central + end + comment


def end_edited(data, **fields):
    """The last end record's fields changed: disk, cd_disk, here, total, size, offset, comment."""
    at = data.rfind(b"PK\x05\x06")
    names = ["disk", "cd_disk", "here", "total", "size", "offset", "comment"]
    values = dict(zip(names, struct.unpack("<HHHHIIH", data[at + 4:at + 22])))
    values.update(fields)
    return data[:at + 4] + struct.pack("<HHHHIIH", *(values[n] for n in names)) + data[at + 22:]


def with_zip64(data, record, plain_total):
    """Zip64 records in front of the end record: the zip64 end record (or none) and its locator."""
    at = data.rfind(b"PK\x05\x06")
    disk, cd_disk, here, total, size, offset, length = struct.unpack("<HHHHIIH", data[at + 4:at + 22])
    zip64 = b""
    if record:
        zip64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, total, total, size, offset)
    zip64 += struct.pack("<IIQI", 0x07064B50, 0, at, 1)
    return end_edited(data[:at] + zip64 + data[at:], here=plain_total, total=plain_total)


def agreement_seeds():
    sound = stored_zip(THREE)
    hidden = stored_zip([(b"hidden.txt", b"secret")])
    directory = sound.find(b"PK\x01\x02")
    broken = bytearray(sound)
    broken[directory + 51 + 3] = ord("X")
    local_size = bytearray(sound)
    local_size[40 + 18:40 + 22] = struct.pack("<I", 12)
    return {
        "agree-sound.zip": sound,
        "agree-undercount.zip": end_edited(sound, here=2, total=2),
        "agree-overcount.zip": end_edited(sound, here=4, total=4),
        "agree-size-short.zip": end_edited(sound, size=156),
        "agree-size-long.zip": end_edited(sound, size=158),
        "agree-offset.zip": end_edited(sound, offset=145),
        "agree-false-end.zip": stored_zip(THREE, comment=b"note:PK\x05\x06" + bytes(18)),
        "agree-hidden.zip": stored_zip(THREE, comment=hidden),
        "agree-glued.zip": stored_zip([(b"front.txt", b"front")]) + sound,
        "agree-stub.zip": stored_zip(THREE, prefix=b"#!/bin/sh\nexit 0\n"),
        "agree-counted-stub.zip": stored_zip(THREE, prefix=b"#!/bin/sh\nexit 0\n", counted=True),
        "agree-span-marker.zip": stored_zip(THREE, prefix=b"PK\x07\x08", counted=True),
        "agree-broken-central.zip": bytes(broken),
        "agree-volume.zip": end_edited(sound, disk=1, cd_disk=1),
        "agree-zip64-missing.zip": with_zip64(sound, False, 3),
        "agree-zip64-disagrees.zip": with_zip64(sound, True, 2),
        "agree-comment-past-end.zip": end_edited(sound, comment=10) + b"abc",
        "agree-no-end.zip": sound[:sound.rfind(b"PK\x05\x06")],
        "agree-local-size.zip": bytes(local_size),
    }


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for name, args in SEEDS.items():
        subprocess.run([sys.executable, FIXTURE, "make", os.path.join(folder, name)] + args, check=True)
    deflate64_seed(os.path.join(folder, "deflate64.zip"))
    for name, data in agreement_seeds().items():
        open(os.path.join(folder, name), "wb").write(data)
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
