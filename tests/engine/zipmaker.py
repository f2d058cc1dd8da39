#!/usr/bin/env python3
"""Makes the test archives of the engine tests, and reads archives back independently.

make RECIPE OUT   writes one archive
check ARCHIVE     prints one line per entry: name|size|crc|method|has-UT|unix-mode, and
                  "testzip:OK" or "testzip:BAD name" at the end
"""
import os
import random
import struct
import sys
import zipfile

STAMP = (2021, 3, 4, 5, 6, 8)


def add(z, name, data, method=zipfile.ZIP_DEFLATED, utf8=False):
    info = zipfile.ZipInfo(name, STAMP)
    info.compress_type = method
    info.external_attr = (0o100644 << 16) if not name.endswith('/') else (0o40755 << 16) | 0x10
    z.writestr(info, data)


def patch(path, offset, data):
    with open(path, 'r+b') as f:
        f.seek(offset)
        f.write(data)


def find(path, needle, start=0):
    blob = open(path, 'rb').read()
    at = blob.find(needle, start)
    assert at >= 0, needle
    return at


def make(recipe, out):
    if recipe == 'basic':
        with zipfile.ZipFile(out, 'w') as z:
            add(z, 'a.txt', b'hello hello hello hello\n')
            add(z, 'dir/', b'', zipfile.ZIP_STORED)
            add(z, 'dir/b.txt', b'b' * 1000, zipfile.ZIP_STORED)
    elif recipe == 'empty':
        with zipfile.ZipFile(out, 'w'):
            pass
    elif recipe == 'unsafe':
        with zipfile.ZipFile(out, 'w') as z:
            add(z, '../evil.txt', b'evil')
            add(z, '/abs.txt', b'abs')
            add(z, 'ok/../../up.txt', b'up')
            add(z, 'good.txt', b'good')
    elif recipe == 'crc':
        with zipfile.ZipFile(out, 'w') as z:
            add(z, 'good.txt', b'fine data', zipfile.ZIP_STORED)
            add(z, 'bad.txt', b'0123456789' * 10, zipfile.ZIP_STORED)
        at = find(out, b'0123456789')
        patch(out, at + 5, b'X')
    elif recipe == 'short':
        # A deflated entry whose recorded compressed size is cut in half, in both headers:
        # its data ends before the recorded size is produced.
        data = bytes(random.Random(7).getrandbits(8) for _ in range(4000)) * 3
        with zipfile.ZipFile(out, 'w') as z:
            add(z, 'cut.bin', data)
        with zipfile.ZipFile(out) as z:
            info = z.getinfo('cut.bin')
        half = info.compress_size // 2
        blob = bytearray(open(out, 'rb').read())
        struct.pack_into('<I', blob, 18, half)  # local header
        cd = blob.find(b'PK\x01\x02')
        struct.pack_into('<I', blob, cd + 20, half)
        open(out, 'wb').write(blob)
    elif recipe == 'disagree':
        with zipfile.ZipFile(out, 'w') as z:
            add(z, 'one.txt', b'one')
            add(z, 'two.txt', b'two')
        patch(out, find(out, b'two.txt'), b'TWO')  # the local header's name only
    elif recipe == 'notzip':
        open(out, 'wb').write(b'this is not a zip file at all, only text\n' * 4)
    elif recipe == 'noend':
        with zipfile.ZipFile(out, 'w') as z:
            add(z, 'a.txt', b'text ' * 50)
        blob = open(out, 'rb').read()
        open(out, 'wb').write(blob[:-22])
    elif recipe == 'names':
        with zipfile.ZipFile(out, 'w') as z:
            for n in ['a[1]-b.txt', 'a1-b.txt', 'A.TXT', 'b.txt', 'c-d.txt', 'e.dat',
                      'dir/x.txt', '[x].txt', '\u00e9t\u00e9.txt', 'z9.txt']:
                add(z, n, n.encode())
    elif recipe == 'big':
        with zipfile.ZipFile(out, 'w') as z:
            add(z, 'big.bin', bytes(random.Random(3).getrandbits(8) for _ in range(300000)),
                zipfile.ZIP_STORED)
    elif recipe in ('many', 'many-bad'):
        # More entries than the classic end record can count: a zip64 end record.
        with zipfile.ZipFile(out, 'w') as z:
            for i in range(70000):
                z.writestr(f'd{i % 100}/f{i}.txt', b'x')
        if recipe == 'many-bad':
            patch(out, find(out, b'd5/f60005.txt'), b'D5')  # one local name only
    elif recipe == 'linked':
        with zipfile.ZipFile(out, 'w') as z:
            add(z, 'link/x.txt', b'must stay inside')
    else:
        raise SystemExit('unknown recipe ' + recipe)


def check(path):
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            ut = b'UT' in i.extra
            mode = oct((i.external_attr >> 16) & 0o7777) if i.create_system == 3 else '-'
            print(f'{i.filename}|{i.file_size}|{i.CRC:08x}|{i.compress_type}|{int(ut)}|{mode}')
        bad = z.testzip()
        print('testzip:OK' if bad is None else 'testzip:BAD ' + bad)


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(sys.argv[2], sys.argv[3])
    else:
        check(sys.argv[2])
