#!/usr/bin/env python3
"""Makes the archives the editor tests work on, and reads them back independently.

make OUT KIND [--stub | --raw-stub] [--comment TEXT | --comment-hex HEX] [--gap N] [--glue-empty]
                                                              write an archive
dump ARCHIVE                                                  check it, list its entries
names ARCHIVE                                                 name, CRC and size per entry, from
                                                              the directory alone (big archives)

dump runs testzip(), which reads every entry, checks its CRC and compares the local
header's name with the directory's, and then prints one line per entry (names in UTF-8):
name<TAB>sha256 of the data<TAB>date_time<TAB>local header stamp (hex)
<TAB>directory flags (hex)<TAB>local header flags (hex).
"""
import hashlib
import io
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

# The entries that most cases rename: look-alike names, a folder and a nested
# folder of the same name, and data big enough to be deflated.
PLAIN = [
    ("a.txt", b"alpha\n"),
    ("data.txt", b"data " * 200),
    ("A.TXT", b"upper case\n"),
    ("docs/", b""),
    ("docs/a.txt", b"inside docs\n"),
    ("docs/sub/c.txt", b"deeper\n"),
    ("old/docs/b.txt", b"old docs\n"),
    ("big.bin", bytes((i * 7919) % 251 for i in range(300000))),
]

FOLDER_ONLY = [
    ("docs/", b""),
    ("docs/c.txt", b"c\n"),
    ("docs/d.txt", b"d\n"),
    ("top.txt", b"top\n"),
]

# Big enough that a rewrite takes a while: 64 stored entries of 1 MiB each.
LARGE = [("part%02d.bin" % i, bytes([i]) * 1024 + bytes(range(256)) * 4092) for i in range(64)]

# A name zipfile flags as UTF-8, one it does not, and an entry whose comment is CP437.
UTF8 = [
    ("a.txt", b"alpha\n"),
    ("\u00e9t\u00e9.txt", b"summer\n"),
    ("note.txt", b"with a comment\n"),
]
UTF8_COMMENTS = {"note.txt": "caf\u00e9".encode("cp437")}

LONG = [
    ("short.txt", b"short\n"),
    ("n" * 1000 + ".txt", b"thousand\n"),
    ("L" * 65531 + ".txt", b"longest name\n"),
]


class Unseekable(io.RawIOBase):
    """A write-only stream without tell/seek: zipfile then writes data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def entries_of(kind):
    return {"plain": PLAIN, "stream": PLAIN, "folder": FOLDER_ONLY, "long": LONG,
            "bare-descriptor": PLAIN[:-1], "wide-descriptor": PLAIN[:-1], "infozip": PLAIN,
            "infozip-piped": PLAIN, "infozip-encrypted": PLAIN, "zip64": PLAIN, "local-zip64": PLAIN[:3], "empty": [], "large": LARGE,
            "utf8": UTF8}[kind]


def info(name, stamp):
    zi = zipfile.ZipInfo(name, date_time=stamp)
    stored = name.endswith("/") or name.startswith("part")
    zi.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    zi.external_attr = (0o40755 << 16) | 0x10 if name.endswith("/") else 0o644 << 16
    return zi


def write_entries(target, entries, mode="w", comments={}):
    with zipfile.ZipFile(target, mode) as z:
        for n, (name, data) in enumerate(entries):
            zi = info(name, (2001, 2, 3, 4, 5, 6 + 2 * n))
            zi.comment = comments.get(name, b"")
            z.writestr(zi, data)


def bare_descriptor_archive(entries, wide=False):
    """Stored entries whose descriptors lack the optional signature (12 bytes), or, `wide`,
    have it and 8-byte sizes (24 bytes) though their local headers have no zip64 field."""
    out = bytearray()
    central = bytearray()
    for name, data in entries:
        raw = name.encode()
        crc = zipfile.crc32(data) & 0xFFFFFFFF
        offset = len(out)
        out += struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 8, 0, 0x2000, 0x2A43, 0, 0, 0, len(raw), 0)
        out += raw + data + (struct.pack("<4sL2Q", b"PK\x07\x08", crc, len(data), len(data)) if wide
                             else struct.pack("<3L", crc, len(data), len(data)))
        central += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 8, 0, 0x2000, 0x2A43, crc,
                               len(data), len(data), len(raw), 0, 0, 0, 0, 0, offset) + raw
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return bytes(out + central + end)


def local_zip64_archive(entries):
    """Stored entries whose local headers give their sizes only in a zip64 extra field
    (0xFFFFFFFF in the header), as some writers do for entries of unknown size. Written
    byte by byte: what zipfile writes here changed between Python releases."""
    out = bytearray()
    central = bytearray()
    for name, data in entries:
        raw = name.encode()
        crc = zipfile.crc32(data) & 0xFFFFFFFF
        offset = len(out)
        out += struct.pack("<4s5H3L2H", b"PK\x03\x04", 45, 0, 0, 0x2000, 0x2A43, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                           len(raw), 20)
        out += raw + struct.pack("<2H2Q", 1, 16, len(data), len(data)) + data
        central += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 45, 45, 0, 0, 0x2000, 0x2A43, crc,
                               len(data), len(data), len(raw), 0, 0, 0, 0, 0o644 << 16, offset) + raw
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return bytes(out + central + end)


def infozip_archive(entries, comment, how=""):
    """The same entries written by the zip program, with its extra fields and comment;
    `how` "piped" writes to a pipe (data descriptors), "encrypted" with the password secret."""
    with tempfile.TemporaryDirectory() as folder:
        for name, data in entries:
            path = os.path.join(folder, "src", name)
            if name.endswith("/"):
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        out = os.path.join(folder, "out.zip")
        names = [name for name, _ in entries]
        src = os.path.join(folder, "src")
        if how == "piped":
            with open(out, "wb") as f:
                subprocess.run(["zip", "-q", "-D", "-"] + names, cwd=src, stdout=f, check=True)
        else:
            password = ["-P", "secret"] if how == "encrypted" else []
            subprocess.run(["zip", "-q", "-D"] + password + [out] + names, cwd=src, check=True)
        if comment is not None:
            subprocess.run(["zip", "-q", "-z", out], input=comment.encode("latin-1"), check=True)
        with open(out, "rb") as f:
            return f.read()


STUB = b"#!/bin/sh\necho 'self-extracting stub'\nexit 0\n" * 3


def make(out, kind, stub=False, comment=None, gap=0, raw_stub=False, glue_empty=False):
    entries = entries_of(kind)
    if kind == "stream":
        stream = Unseekable()
        write_entries(stream, entries)
        data = bytes(stream.data)
    elif kind in ("bare-descriptor", "wide-descriptor"):
        data = bare_descriptor_archive(entries, wide=kind == "wide-descriptor")
    elif kind == "zip64":
        # Small limits make zipfile write real zip64 records without gigabytes of data.
        zipfile.ZIP64_LIMIT = 64
        buf = io.BytesIO()
        write_entries(buf, entries)
        data = buf.getvalue()
    elif kind == "local-zip64":
        data = local_zip64_archive(entries)
    elif kind == "utf8":
        buf = io.BytesIO()
        write_entries(buf, entries, comments=UTF8_COMMENTS)
        data = buf.getvalue()
    elif kind.startswith("infozip"):
        data = infozip_archive(entries, comment, kind.partition("-")[2])
        comment = None
    else:
        buf = io.BytesIO()
        write_entries(buf, entries)
        data = buf.getvalue()
    if stub:
        # A stub in front, as self-extractors have; zipfile's append mode keeps the
        # offsets counted from the start of the file.
        buf = io.BytesIO()
        buf.write(STUB)
        write_entries(buf, entries, "a")
        data = buf.getvalue()
    if comment is not None:
        buf = io.BytesIO(data)
        with zipfile.ZipFile(buf, "a") as z:
            z.comment = comment.encode("latin-1")
        data = buf.getvalue()
    if gap:
        # Junk between the last entry and the directory, with the end record pointing past it.
        end = data.rfind(b"PK\x05\x06")
        cd_offset = struct.unpack_from("<L", data, end + 16)[0]
        data = data[:cd_offset] + b"J" * gap + data[cd_offset:]
        end += gap
        data = data[:end + 16] + struct.pack("<L", cd_offset + gap) + data[end + 20:]
    if raw_stub:
        # A stub put in front afterwards: the offsets still count from the archive's start.
        data = STUB + data
    if glue_empty:
        # The 22 bytes of an empty archive glued behind: a second, false end record.
        data += b"PK\x05\x06" + bytes(18)
    with open(out, "wb") as f:
        f.write(data)


def dump(path):
    sys.stdout.reconfigure(encoding="utf-8")
    with zipfile.ZipFile(path) as z:
        z.setpassword(b"secret")  # for the encrypted kind; the others ignore it
        bad = z.testzip()
        if bad is not None:
            print("testzip: bad entry %r" % bad, file=sys.stderr)
            return 1
        raw = open(path, "rb").read()
        for zi in z.infolist():
            data = z.read(zi)
            local = raw[zi.header_offset + 10:zi.header_offset + 14]
            local_flags = raw[zi.header_offset + 6:zi.header_offset + 8]
            print("%s\t%s\t%04d-%02d-%02d %02d:%02d:%02d\t%s\t%04x\t%s" % (
                zi.filename, hashlib.sha256(data).hexdigest(), *zi.date_time, local[::-1].hex(),
                zi.flag_bits, local_flags[::-1].hex()))
        print("#comment\t%s" % z.comment.hex())
    return 0


def names(path):
    sys.stdout.reconfigure(encoding="utf-8", errors="surrogateescape")
    with zipfile.ZipFile(path) as z:
        for zi in z.infolist():
            print("%s\t%08x\t%d" % (zi.filename, zi.CRC, zi.file_size))
    return 0


def main(argv):
    if argv[1] == "make":
        args = argv[4:]
        stub = "--stub" in args
        comment = args[args.index("--comment") + 1] if "--comment" in args else None
        if "--comment-hex" in args:
            comment = bytes.fromhex(args[args.index("--comment-hex") + 1]).decode("latin-1")
        gap = int(args[args.index("--gap") + 1]) if "--gap" in args else 0
        make(argv[2], argv[3], stub, comment, gap, "--raw-stub" in args, "--glue-empty" in args)
        return 0
    if argv[1] == "dump":
        return dump(argv[2])
    if argv[1] == "names":
        return names(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
