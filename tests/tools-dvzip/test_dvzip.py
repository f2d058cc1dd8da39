#!/usr/bin/env python3
"""dvzip end to end: archives made by other tools, output checked against independent readers.

usage: test_dvzip.py PATH-TO-DVZIP [unittest options]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

DVZIP = None

# A tree with the names that trip pattern matchers and code page conversions.
TREE = {
    'top.txt': b'top level\n',
    'empty.txt': b'',
    'a[1]-b.txt': b'brackets and a dash\n',
    'sub/\u00e1rv\u00edz.txt': b'non-ASCII letters\n',
    'sub/deeper/big.bin': bytes(range(256)) * 400,
    'sub/deeper/-dash.txt': b'leading dash\n',
}


def have(tool):
    return shutil.which(tool) is not None


def dvzip(*args, cwd=None, stdin=None):
    return subprocess.run([DVZIP, *args], cwd=cwd, capture_output=True, stdin=stdin)


def independent_listing(archive):
    """CRC, size and name of every file entry, as Python's zipfile reads them."""
    lines = []
    with zipfile.ZipFile(archive) as z:
        for i in z.infolist():
            # zipfile reads names without the UTF-8 flag as code page 437; the bytes are
            # the system's (UTF-8) text.
            name = i.filename if i.flag_bits & 0x800 else i.filename.encode('cp437').decode('utf-8')
            lines.append('%08x\t%d\t%s' % (i.CRC, i.file_size, name))
    return lines


def dvzip_listing(archive):
    result = dvzip('list', archive)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode('utf-8').splitlines()


def write_tree(root):
    for name, data in TREE.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)


def read_tree(root):
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, 'rb') as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def make_with_python(src, archive):
    with zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED) as z:
        for name in sorted(TREE):
            z.write(os.path.join(src, name), name)


def make_with_zip(src, archive):
    subprocess.run(['zip', '-q', '-r', archive, '.'], cwd=src, check=True)


def make_with_7z(src, archive):
    subprocess.run(['7z', 'a', '-tzip', '-bso0', '-bsp0', archive, '.'], cwd=src, check=True)


MAKERS = [('python', make_with_python, True), ('zip', make_with_zip, have('zip')),
          ('7z', make_with_7z, have('7z'))]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='dvzip')
        self.src = os.path.join(self.dir, 'src')
        write_tree(self.src)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)


class ArchivesOfOtherTools(Scratch):
    def test_each_makers_archive(self):
        for maker, make, available in MAKERS:
            with self.subTest(maker=maker):
                if not available:
                    self.skipTest(maker + ' not installed')
                archive = self.path(maker + '.zip')
                make(self.src, archive)
                self.assertEqual(dvzip_listing(archive), independent_listing(archive))

                result = dvzip('test', archive)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(b'No errors detected', result.stdout)

                out = self.path(maker + '-out')
                result = dvzip('extract-all', archive, out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(read_tree(out), TREE)

                one = self.path(maker + '-one')
                result = dvzip('extract', archive, 'sub/deeper/-dash.txt', one, '--with-path')
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(read_tree(one), {'sub/deeper/-dash.txt': TREE['sub/deeper/-dash.txt']})
                flat = self.path(maker + '-flat')
                result = dvzip('extract', archive, 'a[1]-b.txt', flat)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(read_tree(flat), {'a[1]-b.txt': TREE['a[1]-b.txt']})


class Writing(Scratch):
    def check_sound(self, archive):
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
        if have('unzip'):
            subprocess.run(['unzip', '-tq', archive], check=True, capture_output=True)

    def test_add_folder_then_add_and_remove_names_that_need_escaping(self):
        # A relative archive name lands in the current folder, not in the folder zipped.
        result = dvzip('add-folder', 'tree.zip', 'src/', cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        archive = self.path('tree.zip')
        self.check_sound(archive)
        with zipfile.ZipFile(archive) as z:
            stored = {n: z.read(n) for n in z.namelist() if not n.endswith('/')}
        self.assertEqual(stored, TREE)
        self.assertEqual(dvzip_listing(archive), independent_listing(archive))

        names = ['x[2]-y.txt', '\u00e9t\u00e9 [draft].txt', '\u65e5\u672c-\u8a9e.txt']
        for name in names:
            path = self.path(name)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(name)
            result = dvzip('add', archive, path, '--level', '9')
            self.assertEqual(result.returncode, 0, result.stderr)
        self.check_sound(archive)
        with zipfile.ZipFile(archive) as z:
            for name in names:
                self.assertEqual(z.read(name).decode('utf-8'), name)
        for name in names + ['a[1]-b.txt']:
            result = dvzip('remove', archive, name)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.check_sound(archive)
        with zipfile.ZipFile(archive) as z:
            left = set(z.namelist())
        self.assertFalse(left & set(names + ['a[1]-b.txt']))
        self.assertIn('top.txt', left)

    def test_create_gives_an_archive_that_others_open(self):
        archive = self.path('empty.zip')
        result = dvzip('create', archive, '--quiet')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b'')
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.namelist(), [])
        self.assertEqual(dvzip_listing(archive), [])
        self.assertEqual(dvzip('test', archive).returncode, 0)

    def test_level_zero_stores(self):
        archive = self.path('stored.zip')
        result = dvzip('add', '--level', '0', archive, os.path.join(self.src, 'sub/deeper/big.bin'))
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.getinfo('big.bin').compress_type, zipfile.ZIP_STORED)


class Failures(Scratch):
    def setUp(self):
        super().setUp()
        self.archive = self.path('a.zip')
        make_with_python(self.src, self.archive)

    def damage(self, entry, crc_only):
        with zipfile.ZipFile(self.archive) as z:
            info = z.getinfo(entry)
            central = z.start_dir
        with open(self.archive, 'r+b') as f:
            if crc_only:
                # The data stays sound; only the recorded CRC (local and central) is wrong.
                blob = bytearray(f.read())
                wrong = (info.CRC ^ 0xFFFF).to_bytes(4, 'little')
                blob[info.header_offset + 14:info.header_offset + 18] = wrong
                while blob[central + 42:central + 46] != info.header_offset.to_bytes(4, 'little'):
                    sizes = blob[central + 28:central + 34]
                    central += 46 + sum(int.from_bytes(sizes[i:i + 2], 'little') for i in (0, 2, 4))
                blob[central + 16:central + 20] = wrong
                f.seek(0)
                f.write(blob)
                return
            f.seek(info.header_offset + 26)
            header = f.read(4)
            data = info.header_offset + 30 + int.from_bytes(header[:2], 'little') + int.from_bytes(header[2:], 'little')
            f.seek(data + info.compress_size // 2)
            byte = f.read(1)
            f.seek(data + info.compress_size // 2)
            f.write(bytes([byte[0] ^ 0x5A]))

    def test_damaged_entry_fails_the_test(self):
        """A failing test prints a line for every entry in the archive's order; with --quiet
        only the failing entry's."""
        self.damage('sub/deeper/big.bin', crc_only=True)
        with zipfile.ZipFile(self.archive) as z:
            order = z.namelist()
            self.assertEqual(z.testzip(), 'sub/deeper/big.bin')
        for quiet, named in (([], order), (['--quiet'], ['sub/deeper/big.bin'])):
            with self.subTest(quiet=quiet):
                result = dvzip('test', self.archive, *quiet)
                self.assertEqual(result.returncode, 1)
                lines = result.stdout.decode('utf-8').splitlines()
                reported = [line[len(self.archive) + 2:] for line in lines if line.startswith(self.archive + ': ')]
                self.assertEqual([line.split(': ', 1)[0] for line in reported], named, lines)
                for line in reported:
                    entry, message = line.split(': ', 1)
                    passed = message == 'testing: %s   OK' % entry
                    self.assertEqual(passed, entry != 'sub/deeper/big.bin', line)
                if quiet:
                    self.assertEqual(len(lines), len(reported), lines)

    def test_damaged_data_fails_the_test(self):
        self.damage('sub/deeper/big.bin', crc_only=False)
        result = dvzip('test', self.archive, '--quiet')
        self.assertEqual(result.returncode, 1)
        lines = result.stdout.decode('utf-8').splitlines()
        self.assertTrue(lines and all(line.startswith(self.archive + ': ') for line in lines), lines)

    def test_not_a_zip_fails_the_test(self):
        bogus = self.path('bogus.zip')
        with open(bogus, 'wb') as f:
            f.write(b'x' * 100)
        result = dvzip('test', bogus)
        self.assertEqual(result.returncode, 1)
        self.assertIn((bogus + ': Probably not a zip').encode(), result.stdout)

    def test_failures_name_the_archive_and_entry(self):
        missing = self.path('missing.zip')
        exists = self.path('exists')
        os.mkdir(exists)
        cases = [
            (('list', missing), 'dvzip: File Not Found. (archive: %s)' % missing),
            (('test', missing), 'dvzip: File Not Found. (archive: %s)' % missing),
            (('extract-all', self.archive, exists), 'dvzip: Unknown error n\u00b0 101 (archive: %s)' % self.archive),
            (('extract', self.archive, 'nothing.txt', exists),
             'dvzip: File Not Found. (archive: %s, entry: nothing.txt)' % self.archive),
            (('remove', self.archive, 'nothing.txt'),
             'dvzip: Nothing to do (archive: %s, entry: nothing.txt)' % self.archive),
            (('add-folder', self.archive, self.src), 'dvzip: [4] File %s already exist' % self.archive),
            (('add-folder', self.path('new.zip'), self.path('nofolder')),
             'dvzip: [3] Path %s doesn\'t exist' % self.path('nofolder')),
            (('add', self.archive, ' '), 'dvzip: [2] No filename specified'),
            (('add', self.archive, os.path.join(self.src, 'top.txt'), '--level', '-1'), 'dvzip: Error setting Zip Options'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = dvzip(*args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.decode('utf-8').splitlines(), [message])
        self.assertEqual(os.listdir(exists), [])

    def test_usage_errors(self):
        cases = [(), ('nonsense', self.archive), ('list',), ('list', self.archive, 'more'),
                 ('extract', self.archive, 'a'), ('list', self.archive, '--with-path'),
                 ('add', self.archive, 'f', '--level', 'high'), ('add', self.archive, 'f', '--level'),
                 ('--bogus', 'list', self.archive), ('--with-path', 'list', self.archive)]
        for args in cases:
            with self.subTest(args=args):
                result = dvzip(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b'Usage: dvzip', result.stderr)
                self.assertEqual(result.stdout, b'')
        result = dvzip('--help')
        self.assertEqual(result.returncode, 0)
        self.assertIn(b'extract-all', result.stdout)

    def test_extract_finds_a_name_in_another_case_when_it_is_the_only_one(self):
        archive = self.path('t.zip')
        with zipfile.ZipFile(archive, 'w') as z:
            z.writestr('dir/b.txt', b'lower')
            z.writestr('dir/c.txt', b'c')
            z.writestr('x.txt', b'lower x')
            z.writestr('X.TXT', b'upper X')
        cases = [
            # (name asked for, extracted file below out, its content) or a refusal
            ('DIR/B.TXT', 'b.txt', b'lower', None),
            ('X.TXT', 'X.TXT', b'upper X', None),  # the exact one beside x.txt
            ('x.txt', 'x.txt', b'lower x', None),
            ('X.txt', None, None, 'No entry is named X.txt; these differ from it only in case: x.txt, X.TXT'),
            ('nothing.txt', None, None, 'File Not Found.'),
        ]
        for name, extracted, content, refusal in cases:
            with self.subTest(name=name):
                out = self.path('out-' + name.replace('/', '_'))
                result = dvzip('extract', archive, name, out)
                if refusal:
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.decode('utf-8').splitlines(),
                                     ['dvzip: %s (archive: %s, entry: %s)' % (refusal, archive, name)])
                    self.assertFalse(os.path.exists(out))
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b'')  # nothing said about the name's case
                self.assertEqual(read_tree(out), {extracted: content})
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.read('dir/b.txt'), b'lower')

    def test_options_stand_anywhere(self):
        out = self.path('out')
        result = dvzip('--quiet', 'extract', '--with-path', self.archive, 'sub/deeper/-dash.txt', out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_tree(out), {'sub/deeper/-dash.txt': TREE['sub/deeper/-dash.txt']})
        result = dvzip('--temp-dir', self.dir, 'list', self.archive)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_name_that_looks_like_an_option_after_the_end_of_options(self):
        dash = self.path('-x.zip')
        result = dvzip('create', '--', dash, cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(zipfile.is_zipfile(dash))


def read_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


def crc_step(crc, byte):
    crc ^= byte
    for _ in range(8):
        crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc


def traditional_encrypt(password, crc, data):
    """Traditional PKWARE encryption with its 12-byte header (last byte: the CRC's high byte)."""
    keys = [0x12345678, 0x23456789, 0x34567890]

    def update(c):
        keys[0] = crc_step(keys[0], c)
        keys[1] = ((keys[1] + (keys[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = crc_step(keys[2], keys[1] >> 24)

    for c in password:
        update(c)
    out = bytearray()
    for c in b'0123456789a' + bytes([crc >> 24]) + data:
        t = (keys[2] | 2) & 0xFFFF
        out.append(c ^ (((t * (t ^ 1)) >> 8) & 0xFF))
        update(c)
    return bytes(out)


def stored_zip(entries, prefix=b''):
    """A zip file written byte by byte: (name bytes, data, password or None, bad CRC) per
    stored entry, `prefix` in front and not counted by the offsets."""
    import struct
    import zlib
    body, central = b'', b''
    for name, data, password, bad in entries:
        crc = zlib.crc32(data) ^ (1 if bad else 0)
        stored = traditional_encrypt(password, crc, data) if password else data
        flags = 1 if password else 0
        central += struct.pack('<IHHHHIIIIHHHHHII', 0x02014b50, 20, 20, flags, 0, 0x21, crc, len(stored),
                               len(data), len(name), 0, 0, 0, 0, 0, len(body)) + name
        body += struct.pack('<IHHHIIIIHH', 0x04034b50, 20, flags, 0, 0x21, crc, len(stored), len(data),
                            len(name), 0) + name + stored
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    return prefix + body + central + end


class Hostile(Scratch):
    def write(self, entries, prefix=b''):
        archive = self.path('h.zip')
        with open(archive, 'wb') as f:
            f.write(stored_zip(entries, prefix))
        return archive

    def test_printed_names_cannot_forge_lines_or_reach_the_terminal(self):
        archive = self.write([(b'evil\nffffffff\t999\tfake.txt', b'x', None, True), (b'red\x1b[31m', b'y', None, False),
                              (b'nul\x00name.txt', b'z', None, False)])
        result = dvzip('list', archive)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode('utf-8').splitlines()
        # A NUL byte is shown as \0, as the messages show it, not as the end of the name.
        self.assertEqual([line.split('\t', 2)[2] for line in lines],
                         ['evil\\x0affffffff\\x09999\\x09fake.txt', 'red\\x1b[31m', 'nul\\0name.txt'])
        result = dvzip('test', archive, '--quiet')
        self.assertEqual(result.returncode, 1)
        self.assertNotIn(b'\x1b', result.stdout + result.stderr)
        self.assertIn((archive + ': evil\\x0affffffff\\x09999\\x09fake.txt: ').encode(), result.stdout)

    def test_remove_takes_a_name_with_wildcards_literally(self):
        archive = self.write([(n, b'data', None, False) for n in (b'?.txt', b'a.txt', b'b.txt', b'keep.bin')])
        result = dvzip('remove', archive, '?.txt')
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.namelist(), ['a.txt', 'b.txt', 'keep.bin'])

    def test_one_bad_entry_among_many_is_named_alone(self):
        entries = [(b'f%05d.txt' % i, b'data %d' % i, None, i == 1234) for i in range(3000)]
        entries += [(b'*', b'star', None, False), (b'b?d.txt', b'q', None, False)]
        archive = self.write(entries)
        result = dvzip('test', archive, '--quiet')
        self.assertEqual(result.returncode, 1)
        lines = result.stdout.decode('utf-8').splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(archive + ': f01234.txt: '), lines)

    def test_password_file(self):
        archive = self.write([(b's.txt', b'secret text', b'pass word', False)])
        result = dvzip('extract-all', archive, self.path('none'), stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b'Encrypted entry skipped: password missing or wrong', result.stderr)
        password = self.path('pw')
        with open(password, 'wb') as f:
            f.write(b'pass word\n')
        result = dvzip('extract-all', archive, self.path('out'), '--password-file', password)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_tree(self.path('out')), {'s.txt': b'secret text'})
        result = dvzip('test', archive, '--password-file', password)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_aes_entries_of_7z_with_a_password_file(self):
        if not have('7z'):
            self.skipTest('7z not installed')
        archive = self.path('aes.zip')
        subprocess.run(['7z', 'a', '-tzip', '-mem=AES256', '-ppass', '-bso0', '-bsp0', archive, 'top.txt'],
                       cwd=self.src, check=True)
        password = self.path('pw')
        with open(password, 'wb') as f:
            f.write(b'pass\r\n')
        result = dvzip('extract-all', archive, self.path('out'), '--password-file', password)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_tree(self.path('out')), {'top.txt': TREE['top.txt']})

    def test_a_file_size_limit_is_a_write_error_and_leaves_no_partial_file(self):
        import resource
        archive = self.write([(b'big.bin', bytes(1 << 20), None, False)])

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))

        out = self.path('out')
        result = subprocess.run([DVZIP, 'extract-all', archive, out], capture_output=True, preexec_fn=limit)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b'Disk full', result.stderr)
        self.assertFalse(os.path.exists(out), 'the folder made for the extraction goes again, empty')
        before = read_bytes(archive)
        result = subprocess.run([DVZIP, 'add', archive, self.path('src', 'sub', 'deeper', 'big.bin'), '--level', '0'],
                                capture_output=True, preexec_fn=limit, cwd=self.dir)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(read_bytes(archive), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ['h.zip', 'src'])

    def test_stub_and_spanning_marker_are_read(self):
        for prefix in (b'#!/bin/sh\nexit 0\n', b'PK\x07\x08'):
            with self.subTest(prefix=prefix):
                archive = self.write([(b'a.txt', b'alpha', None, False)], prefix)
                result = dvzip('test', archive)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(b'warning', result.stdout)


class OutOfMemory(Scratch):
    """Under an address space limit a command does all its work and says so, or fails with its
    message: never a crash, never a success that did less than asked."""

    ENTRIES = 1000

    def run_limited(self, limit, *args):
        import resource

        def apply():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        return subprocess.run([DVZIP, *args], capture_output=True, preexec_fn=apply, cwd=self.dir)

    def test_a_command_succeeds_whole_or_fails_with_its_message(self):
        archive = self.path('m.zip')
        with zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED) as z:
            for i in range(self.ENTRIES):
                z.writestr('d%d/f%05d.txt' % (i % 7, i), ('line %d\n' % i) * 50)
        expected = independent_listing(archive)
        if self.run_limited(1 << 30, 'test', archive).returncode != 0:
            self.skipTest('this build does not run under an address space limit')
        # The least limit at which the test passes, to 64 KiB; the limits below it reach the
        # allocations of the command, its engine and the engine's workers in turn.
        low, high = 1 << 20, 1 << 30
        while high - low > 64 << 10:
            middle = (low + high) // 2
            if self.run_limited(middle, 'test', archive).returncode == 0:
                high = middle
            else:
                low = middle
        outcomes = set()
        for limit in range(high - (3 << 20), high + (512 << 10), 32 << 10):
            out = self.path('out')
            shutil.rmtree(out, ignore_errors=True)
            for command in (['list', archive], ['test', archive], ['extract-all', archive, out]):
                result = self.run_limited(limit, *command)
                said = result.stdout + result.stderr
                context = '%s under %d bytes: status %d, %r' % (command[0], limit, result.returncode, said[-300:])
                if result.returncode == 127 and b'error while loading shared libraries' in result.stderr:
                    continue  # too little to start at all
                self.assertIn(result.returncode, (0, 1), context)
                if result.returncode == 1:
                    self.assertTrue(result.stderr.startswith(b'dvzip: '), context)
                    outcomes.add(b'Out of memory' in result.stderr)
                    continue
                outcomes.add('success')
                if command[0] == 'list':
                    self.assertEqual(result.stdout.decode().splitlines(), expected, context)
                elif command[0] == 'test':
                    self.assertIn(b'No errors detected', result.stdout, context)
                else:
                    self.assertEqual(len(read_tree(out)), self.ENTRIES, context)
        self.assertIn('success', outcomes)
        self.assertIn(True, outcomes, 'some limit ran out of memory inside a command')


if __name__ == '__main__':
    DVZIP = os.path.abspath(sys.argv.pop(1))
    unittest.main()
