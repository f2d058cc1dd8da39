#!/usr/bin/env python3
"""Makes and reads archives for the archive layer's tests, independently of our engines.

make OUT NAME=TEXT ...   writes a deflated archive; a NAME ending in '/' is a folder entry
damage ARCHIVE NAME      flips one byte inside NAME's compressed data (its CRC then fails)
list ARCHIVE             prints CRC<TAB>SIZE<TAB>NAME per entry (8 lower-case hex digits)
read ARCHIVE NAME        prints the entry's data
check ARCHIVE            prints "OK", or "BAD name" for the first damaged entry
"""
import sys
import zipfile

STAMP = (2022, 6, 7, 8, 9, 10)


def make(out, entries):
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for entry in entries:
            name, _, text = entry.partition('=')
            info = zipfile.ZipInfo(name, STAMP)
            if name.endswith('/'):
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b'')
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o100644 << 16
                z.writestr(info, text.encode('utf-8'))


def damage(path, name):
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    with open(path, 'r+b') as f:
        f.seek(info.header_offset + 26)
        header = f.read(4)
        name_len = int.from_bytes(header[0:2], 'little')
        extra_len = int.from_bytes(header[2:4], 'little')
        data = info.header_offset + 30 + name_len + extra_len
        f.seek(data + info.compress_size // 2)
        b = f.read(1)
        f.seek(data + info.compress_size // 2)
        f.write(bytes([b[0] ^ 0x55]))


def main():
    cmd = sys.argv[1]
    if cmd == 'make':
        make(sys.argv[2], sys.argv[3:])
    elif cmd == 'damage':
        damage(sys.argv[2], sys.argv[3])
    elif cmd == 'list':
        with zipfile.ZipFile(sys.argv[2]) as z:
            for info in z.infolist():
                sys.stdout.buffer.write(b'%08x\t%d\t%s\n' % (info.CRC, info.file_size, info.filename.encode('utf-8', 'surrogateescape')))
    elif cmd == 'read':
        with zipfile.ZipFile(sys.argv[2]) as z:
            sys.stdout.buffer.write(z.read(sys.argv[3]))
    elif cmd == 'check':
        with zipfile.ZipFile(sys.argv[2]) as z:
            bad = z.testzip()
        print('OK' if bad is None else 'BAD ' + bad)
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main()
