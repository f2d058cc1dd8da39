#!/usr/bin/env python3
"""The programs as a Debian user meets them: --version, manual pages, bash completion, the
desktop entry and its metadata, and the package itself, unpacked and used.

usage: test_packaging.py --version V --bin DIR --generated DIR --source DIR --build DIR
                         [unittest options]
"""
import argparse
import gzip
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zipfile

ARGS = None
PROGRAMS = ['dvtester', 'dvcheck', 'dvzip']
APP_ID = 'org.dravonel.dvtester'

# The plug-in of the README: what a plug-in author compiles against the installed header.
MINI_PLUGIN = r'''
#include <stdio.h>
#include <string.h>
#include "dv_plugin.h"

const char* DV_PLUGIN_CALL dv_GetDllType(void) { return DV_PLUGIN_TYPE; }
const char* DV_PLUGIN_CALL dv_GetDllInterfaceVersion(void) { return "1.0"; }
const char* DV_PLUGIN_CALL dv_GetPlugInName(void) { return "Mini"; }
const char* DV_PLUGIN_CALL dv_GetAuthor(void) { return "A. Author"; }
const char* DV_PLUGIN_CALL dv_GetVersion(void) { return "0.1"; }
const char* DV_PLUGIN_CALL dv_GetDescription(void) { return "Signs a file with the length of its name."; }
const char* DV_PLUGIN_CALL dv_GetWebPage(void) { return "https://example.org/mini"; }
const char* DV_PLUGIN_CALL dv_GetEmail(void) { return "author@example.org"; }

const char* DV_PLUGIN_CALL dv_GetSignature(const char* fileName, uint32_t reserved, const char** format,
                                           int64_t* size, const char** comment, const char** errorText) {
  static char signature[32];
  (void)reserved, (void)size, (void)comment;
  snprintf(signature, sizeof signature, "LEN-%zu", strlen(fileName));
  *format = "name length";
  return signature;
}
'''


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def program(name):
    return os.path.join(ARGS.bin, name)


def help_text(name):
    return run([program(name), '--help']).stdout


class VersionTest(unittest.TestCase):
    def test_programs_answer_version_and_help_without_a_display(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM')}
        for name in PROGRAMS:
            with self.subTest(program=name):
                result = run([program(name), '--version'], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout.splitlines()[0],
                                 r'^%s \(.+\) %s$' % (name, re.escape(ARGS.version)))
                result = run([program(name), '--help'], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith('Usage: ' + name), result.stdout)


class ManualPageTest(unittest.TestCase):
    def test_pages_are_clean_and_carry_every_option(self):
        for name in PROGRAMS:
            with self.subTest(page=name):
                page = os.path.join(ARGS.generated, 'man', name + '.1.gz')
                result = run(['lexgrog', page])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn('"%s - ' % name, result.stdout)
                result = run(['man', '--warnings', '-l', page],
                             env=dict(os.environ, LC_ALL='C', MANWIDTH='80'))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, '')
                text = result.stdout
                for option in sorted(set(re.findall(r'--[a-z][a-z0-9-]*', help_text(name)))):
                    self.assertIn(option, text)


class DesktopEntryTest(unittest.TestCase):
    def test_desktop_entry_and_metadata_validate(self):
        desktop = os.path.join(ARGS.source, 'packaging', APP_ID + '.desktop')
        result = run(['desktop-file-validate', desktop])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ''))
        metainfo = os.path.join(ARGS.generated, APP_ID + '.metainfo.xml')
        result = run(['appstreamcli', 'validate', '--no-net', metainfo])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_entry_metadata_and_icon_agree(self):
        with open(os.path.join(ARGS.source, 'packaging', APP_ID + '.desktop')) as f:
            entry = dict(line.strip().split('=', 1) for line in f if '=' in line)
        self.assertTrue(os.access(program(entry['Exec'].split()[0]), os.X_OK), entry['Exec'])
        icon = os.path.join(ARGS.source, 'packaging', entry['Icon'] + '.svg')
        with tempfile.TemporaryDirectory() as folder:
            png = os.path.join(folder, 'icon.png')
            result = run(['rsvg-convert', '-w', '64', '-h', '64', icon, '-o', png])
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(png, 'rb') as f:
                self.assertEqual(f.read(8), b'\x89PNG\r\n\x1a\n')
        root = ElementTree.parse(os.path.join(ARGS.generated, APP_ID + '.metainfo.xml')).getroot()
        self.assertEqual(root.findtext('launchable'), APP_ID + '.desktop')
        self.assertEqual(root.find('releases/release').get('version'), ARGS.version)
        self.assertEqual({b.text for b in root.findall('provides/binary')}, set(PROGRAMS))


class CompletionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        root = cls.folder.name
        with zipfile.ZipFile(os.path.join(root, 'archive.zip'), 'w') as z:
            z.writestr('a.txt', 'a')
            z.writestr('sub/', '')
            z.writestr('sub/b c.txt', 'b')
        for name in ('plug.so', 'Other.DLL', 'notes.txt'):
            open(os.path.join(root, name), 'w').close()
        os.mkdir(os.path.join(root, 'd'))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def complete(self, name, words):
        """The candidates bash offers for the last of WORDS, typed after NAME."""
        words = [name] + words
        line = ' '.join(words)
        script = '\n'.join([
            'source /usr/share/bash-completion/bash_completion',
            'source ' + shlex.quote(os.path.join(ARGS.generated, 'completions', name)),
            'COMP_WORDS=(%s)' % ' '.join(shlex.quote(w) for w in words),
            'COMP_CWORD=%d' % (len(words) - 1),
            'COMP_LINE=' + shlex.quote(line),
            'COMP_POINT=${#COMP_LINE}',
            '_%s %s %s %s' % (name, name, shlex.quote(words[-1]), shlex.quote(words[-2])),
            'printf "%s\\n" "${COMPREPLY[@]}"',
        ])
        env = dict(os.environ, PATH=ARGS.bin + os.pathsep + os.environ['PATH'])
        result = run(['bash', '-c', script], cwd=self.folder.name, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return {line for line in result.stdout.splitlines() if line}

    def test_candidates(self):
        commands = {'list', 'extract', 'extract-all', 'add', 'add-folder', 'remove', 'create',
                    'test', 'rename'}
        entries = {'a.txt', 'sub/', 'sub/b c.txt'}
        # (program, words typed, candidates for the last word, exact or at least these)
        cases = [
            ('dvzip', [''], commands, False),
            ('dvzip', ['ex'], {'extract', 'extract-all'}, True),
            ('dvzip', ['--'], {'--level', '--temp-dir', '--password-file', '--quiet', '--help', '--version'}, False),
            ('dvzip', ['extract', '--w'], {'--with-path'}, True),
            ('dvzip', ['list', '--w'], set(), True),
            ('dvzip', ['rename', 'archive.zip', '--s'], {'--stamp'}, True),
            ('dvzip', ['--level', ''], set(), True),
            ('dvzip', ['--level', '5', 'li'], {'list'}, True),
            ('dvzip', ['--temp-dir', ''], {'d'}, True),
            ('dvzip', ['list', 'arch'], {'archive.zip'}, True),
            ('dvzip', ['--quiet', 'test', 'n'], {'notes.txt'}, True),
            ('dvzip', ['extract', 'archive.zip', ''], entries, True),
            ('dvzip', ['extract', 'archive.zip', 'sub/', ''], {'d'}, True),
            ('dvzip', ['remove', 'archive.zip', 'sub/b'], {'sub/b c.txt'}, True),
            ('dvzip', ['remove', 'missing.zip', ''], set(), True),
            ('dvzip', ['rename', 'archive.zip', 'a.txt', ''], set(), True),
            ('dvzip', ['rename', 'archive.zip', 'a.txt', 'b.txt', 'sub/b'], {'sub/b c.txt'}, True),
            ('dvzip', ['create', 'new.zip', ''], set(), True),
            ('dvcheck', [''], {'list', 'info', 'sign'}, False),
            ('dvcheck', ['i'], {'info'}, True),
            ('dvcheck', ['--'], {'--timeout', '--in-process', '--help', '--version'}, False),
            ('dvcheck', ['--timeout', ''], set(), True),
            ('dvcheck', ['info', ''], {'plug.so', 'Other.DLL', 'd'}, True),
            ('dvcheck', ['sign', 'plug.so', 'n'], {'notes.txt'}, True),
            ('dvcheck', ['list', ''], set(), True),
        ]
        for name, words, expected, exact in cases:
            with self.subTest(line=' '.join([name] + words)):
                offered = self.complete(name, words)
                if exact:
                    self.assertEqual(offered, expected)
                else:
                    self.assertLessEqual(expected, offered)


class PackageTest(unittest.TestCase):
    """The package made by CPack from this build, unpacked and used in place."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        work = cls.folder.name
        result = run(['cpack', '-G', 'DEB', '-B', os.path.join(work, 'out'),
                      '--config', os.path.join(ARGS.build, 'CPackConfig.cmake')])
        if result.returncode != 0:
            raise AssertionError('cpack failed:\n' + result.stdout + result.stderr)
        out = os.path.join(work, 'out')
        cls.deb = os.path.join(out, next(n for n in os.listdir(out) if n.endswith('.deb')))
        cls.root = os.path.join(work, 'root')
        subprocess.run(['dpkg-deb', '-x', cls.deb, cls.root], check=True)
        cls.files = [os.path.relpath(os.path.join(folder, name), cls.root)
                     for folder, _, names in os.walk(cls.root) for name in names]

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def field(self, name):
        return run(['dpkg-deb', '--field', self.deb, name]).stdout.strip()

    def installed(self, pattern, required=True):
        found = [f for f in self.files if re.fullmatch(pattern, f)]
        if not required and not found:
            return None
        self.assertEqual(len(found), 1, '%s in %s' % (pattern, self.files))
        return os.path.join(self.root, found[0])

    def test_control_fields(self):
        self.assertEqual(self.field('Package'), 'dravonel-tester')
        self.assertEqual(self.field('Version'), ARGS.version)
        self.assertRegex(self.field('Maintainer'), r'^[^<>]+ <[^<>@]+@[^<>@]+>$')
        depends = self.field('Depends')
        # Computed from the linked libraries, not written by hand.
        for library in ('libc6', 'libzip', 'zlib1g', 'libqt6widgets6'):
            self.assertIn(library, depends)
        self.assertGreater(len(self.field('Description').splitlines()), 3)

    def test_contents(self):
        lib = r'usr/lib/(?:[^/]+/)?dravonel-tester/'
        share = 'usr/share/'
        for pattern in [*('usr/bin/' + p for p in PROGRAMS),
                        lib + r'libdv_zip_engine\.so', lib + r'libdv_unzip_engine\.so',
                        lib + r'example/crc32\.so', lib + r'example/sample\.txt',
                        r'usr/include/dravonel/dv_plugin\.h',
                        share + r'pkgconfig/dvplugin\.pc',
                        share + r'DvPlugin/cmake/DvPluginConfig\.cmake',
                        *(share + r'man/man1/%s\.1\.gz' % p for p in PROGRAMS),
                        *(share + 'bash-completion/completions/' + p for p in ('dvcheck', 'dvzip')),
                        share + r'applications/%s\.desktop' % APP_ID,
                        share + r'icons/hicolor/scalable/apps/%s\.svg' % APP_ID,
                        share + r'metainfo/%s\.metainfo\.xml' % APP_ID,
                        share + r'doc/dravonel-tester/copyright',
                        share + r'doc/dravonel-tester/changelog\.gz']:
            with self.subTest(pattern=pattern):
                self.installed(pattern)
        with gzip.open(self.installed(r'.*/changelog\.gz'), 'rt') as f:
            self.assertTrue(f.readline().startswith('dravonel-tester (%s) ' % ARGS.version))

    def test_unpacked_programs_run_on_their_own_libraries(self):
        bin_dir = os.path.join(self.root, 'usr', 'bin')
        example = os.path.dirname(self.installed(r'.*/example/crc32\.so'))
        result = run([os.path.join(bin_dir, 'dvcheck'), 'list'], cwd=example)
        # The example's Windows build, when the package has it, runs in the unpacked Windows host.
        expected = 'crc32.so\tLoaded\n'
        if os.path.exists(os.path.join(example, 'crc32.dll')):
            expected = 'crc32.dll\tLoaded\n' + expected
        self.assertEqual((result.returncode, result.stdout), (0, expected), result.stderr)
        with tempfile.TemporaryDirectory() as folder:
            archive = os.path.join(folder, 'a.zip')
            for args in (['add', archive, os.path.join(example, 'sample.txt')], ['test', archive]):
                result = run([os.path.join(bin_dir, 'dvzip'), '--quiet', *args])
                self.assertEqual(result.returncode, 0, result.stderr)
            with zipfile.ZipFile(archive) as z:
                self.assertEqual(z.namelist(), ['sample.txt'])

    def test_plugin_builds_against_the_installed_header(self):
        usr = os.path.join(self.root, 'usr')
        dvcheck = os.path.join(usr, 'bin', 'dvcheck')
        ways = ['pkg-config', 'cmake']
        # A DLL too, when the package has the Windows host.
        if self.installed(r'.*/dvhost32\.exe', required=False) and shutil.which('i686-w64-mingw32-gcc'):
            ways.append('mingw')
        for way in ways:
            with self.subTest(way=way), tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(folder, 'mini.c'), 'w') as f:
                    f.write(MINI_PLUGIN)
                library = 'mini.dll' if way == 'mingw' else 'mini.so'
                if way in ('pkg-config', 'mingw'):
                    flags = run(['pkg-config', '--cflags', 'dvplugin'],
                                env=dict(os.environ, PKG_CONFIG_PATH=os.path.join(usr, 'share', 'pkgconfig')))
                    self.assertEqual(flags.returncode, 0, flags.stderr)
                    compiler = ['i686-w64-mingw32-gcc', '-shared', '-Wl,--kill-at'] if way == 'mingw' else \
                        ['cc', '-shared', '-fPIC']
                    build = run([*compiler, *flags.stdout.split(), '-o', library, 'mini.c'], cwd=folder)
                    self.assertEqual(build.returncode, 0, build.stderr)
                else:
                    with open(os.path.join(folder, 'CMakeLists.txt'), 'w') as f:
                        f.write('cmake_minimum_required(VERSION 3.16)\nproject(mini C)\n'
                                'find_package(DvPlugin %s REQUIRED)\n'
                                'add_library(mini MODULE mini.c)\n'
                                'set_target_properties(mini PROPERTIES PREFIX "" '
                                'LIBRARY_OUTPUT_DIRECTORY ${CMAKE_SOURCE_DIR})\n'
                                'target_link_libraries(mini PRIVATE DvPlugin::DvPlugin)\n' % ARGS.version)
                    for step in (['cmake', '-S', '.', '-B', 'build', '-DCMAKE_PREFIX_PATH=' + usr],
                                 ['cmake', '--build', 'build']):
                        result = run(step, cwd=folder)
                        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                result = run([dvcheck, 'list'], cwd=folder)
                self.assertEqual((result.returncode, result.stdout), (0, library + '\tLoaded\n'), result.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ('--version', '--bin', '--generated', '--source', '--build'):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == '__main__':
    main()
