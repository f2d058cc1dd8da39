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
}

def main(folder):
    os.makedirs(folder, exist_ok=True)
    for name, args in SEEDS.items():
        subprocess.run([sys.executable, FIXTURE, "make", os.path.join(folder, name)] + args, check=True)
    return 0

if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
