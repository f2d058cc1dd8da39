#!/usr/bin/env python3
"""Writes the bash completion of a command-line program from its own --help text.

usage: completion.py PROGRAM OUTPUT

The help text is the one source: commands come from its usage lines ("Usage: prog cmd ARG",
"  or:  prog cmd ARG") and from the lines of a "commands:" section ("  cmd  ARG ... text");
every "--option" it names is offered, one written with a value ("--level N") takes one, and
an option named in a command's own synopsis belongs to that command. The arguments are
completed by their names (ARCHIVE a file, DEST a folder, ENTRY an entry of the archive...).
"""

import os
import re
import subprocess
import sys

OPTION = re.compile(r'--[a-z][a-z0-9-]*')
OPTION_WITH_VALUE = re.compile(r'(--[a-z][a-z0-9-]*)(?:[ =])\[?([A-Z][A-Z0-9_-]*)\b')
METAVARIABLE = re.compile(r'^[A-Z][A-Z0-9_-]*$')
COMMAND_NAME = re.compile(r'^[a-z][a-z0-9-]*$')

# What each argument or option value name stands for; a name not listed gets no completion.
KINDS = {
    'ARCHIVE': 'file',
    'FILE': 'file',
    'DEST': 'dir',
    'DIR': 'dir',
    'FOLDER': 'dir',
    'ENTRY': 'entry',
    'OLD': 'entry',
    'NAME': 'plugin',
}


def synopsis_words(text):
    """The leading words of a synopsis (argument names, options, brackets, "..."); the
    description that follows starts at the first ordinary word."""
    words = []
    for word in text.split():
        bare = word.strip('[]|')
        if bare in ('', '...') or bare.startswith('-') or METAVARIABLE.match(bare):
            words.append(word)
        else:
            break
    return words


def parse_help(program, text):
    """Returns (commands, options): commands maps a name to (argument names, repeats,
    own options) in the order of the help; options maps every option to its value name
    (None for a switch)."""
    options = {}
    for name in OPTION.findall(text):
        options.setdefault(name, None)
    for name, value in OPTION_WITH_VALUE.findall(text):
        options[name] = value

    commands = {}

    def add(name, words):
        args, own = [], []
        previous_option = None
        for word in words:
            bare = word.strip('[]|')
            if bare.startswith('-'):
                own.append(bare)
                previous_option = bare
                continue
            if previous_option and options.get(previous_option) == bare:
                previous_option = None
                continue  # the option's value, not an argument
            previous_option = None
            if bare == '...':
                continue
            if METAVARIABLE.match(bare) and not word.startswith('['):
                args.append(bare)
        entry = commands.setdefault(name, ([], [False], []))
        if not entry[0]:
            entry[0].extend(args)
        entry[1][0] = entry[1][0] or '...' in words
        entry[2].extend(o for o in own if o not in entry[2])

    section = None
    usage = re.compile(r'^\s*(?:usage:|or:)\s*' + re.escape(program) + r'\b(.*)$', re.IGNORECASE)
    for line in text.splitlines():
        match = usage.match(line)
        if match:
            words = match.group(1).split()
            # Options before the command are the program's own.
            while words and words[0].strip('[]|').startswith('-'):
                option = words.pop(0).strip('[]|')
                if words and options.get(option) == words[0].strip('[]|'):
                    words.pop(0)
            if words and COMMAND_NAME.match(words[0]):
                add(words[0], synopsis_words(' '.join(words[1:])))
            continue
        header = re.match(r'^(\S.*):\s*$', line)
        if header:
            section = header.group(1).strip().lower()
            continue
        if not line.strip():
            continue
        if section == 'commands':
            # "  name SYNOPSIS  description": two spaces end the synopsis.
            match = re.match(r'^\s+([a-z][a-z0-9-]*)(?: (\S.*?))?(?:  |$)', line)
            if match:
                add(match.group(1), synopsis_words(match.group(2) or ''))
    return commands, options


def bash_words(names):
    return ' '.join(names)


def completion_script(program, commands, options):
    function = '_' + re.sub(r'[^A-Za-z0-9_]', '_', program)
    own_options = {o for (_, _, own) in commands.values() for o in own}
    global_options = [o for o in options if o not in own_options]
    with_value = [o for o, value in options.items() if value]

    used = {KINDS.get(arg) for (args, _, _) in commands.values() for arg in args}
    used |= {KINDS.get(value) for value in options.values() if value}
    actions = [
        ('file', ['_filedir']),
        ('dir', ['_filedir -d']),
        ('plugin', ["_filedir '@(so|dll)'"]),
        ('entry', [
            '[[ -n $2 ]] || return',
            'local IFS=$\'\\n\' archive=${2/#\\~/$HOME}',
            'COMPREPLY=($(compgen -W "$("${words[0]}" --quiet list -- "$archive" 2>/dev/null | cut -f3-)" \\',
            '    -- "$cur"))',
            'compopt -o filenames 2>/dev/null',
        ]),
    ]
    lines = [
        f'# bash completion for {program}: generated from "{program} --help"; do not edit.',
        '',
        f'{function}_kind()',
        '{',
        '    # $1: what the word names; $2: the archive of the command line, if any',
        '    case $1 in',
    ]
    for kind, body in actions:
        if kind not in used:
            continue
        if len(body) == 1:
            lines.append(f'        {kind}) {body[0]} ;;')
        else:
            lines.append(f'        {kind})')
            lines += ['            ' + line for line in body]
            lines.append('            ;;')
    lines += [
        '    esac',
        '}',
        '',
        f'{function}()',
        '{',
        '    local cur prev words cword',
        '    _init_completion || return',
        '',
    ]
    value_cases = {}
    for option in with_value:
        value_cases.setdefault(KINDS.get(options[option], 'none'), []).append(option)
    if value_cases:
        lines.append('    case $prev in')
        for kind, names in value_cases.items():
            action = 'return' if kind == 'none' else f'{function}_kind {kind}; return'
            lines.append(f'        {"|".join(names)}) {action} ;;')
        lines.append('    esac')
        lines.append('')
    lines += [
        '    local i word command= ended= args=()',
        '    for ((i = 1; i < cword; i++)); do',
        '        word=${words[i]}',
        '        if [[ -z $ended && $word == -- ]]; then ended=1; continue; fi',
        '        if [[ -z $ended && $word == -?* ]]; then',
    ]
    if with_value:
        lines.append(f'            case $word in {"|".join(with_value)}) ((i++)) ;; esac')
    lines += [
        '            continue',
        '        fi',
        '        if [[ -z $command ]]; then command=$word; else args+=("$word"); fi',
        '    done',
        '',
        '    if [[ -z $ended && $cur == -* ]]; then',
        f'        local options="{bash_words(global_options)}"',
    ]
    specific = [(name, own) for name, (_, _, own) in commands.items() if own]
    if specific:
        lines.append('        case $command in')
        for name, own in specific:
            lines.append(f'            {name}) options+=" {bash_words(own)}" ;;')
        lines.append('        esac')
    lines += [
        '        COMPREPLY=($(compgen -W "$options" -- "$cur"))',
        '        return',
        '    fi',
        '',
        '    if [[ -z $command ]]; then',
        f'        COMPREPLY=($(compgen -W "{bash_words(commands)}" -- "$cur"))',
        '        return',
        '    fi',
        '',
        '    local kinds=() repeats=',
        '    case $command in',
    ]
    for name, (args, repeats, _) in commands.items():
        kinds = ' '.join(KINDS.get(arg, 'none') for arg in args)
        again = ' repeats=1' if repeats[0] else ''
        lines.append(f'        {name}) kinds=({kinds}){";" if again else ""}{again} ;;')
    lines += [
        '    esac',
        '    local n=${#args[@]}',
        '    # "ARCHIVE OLD NEW ...": the arguments after the first come round again.',
        '    if [[ -n $repeats ]] && ((n >= ${#kinds[@]} && ${#kinds[@]} > 1)); then',
        '        n=$((1 + (n - 1) % (${#kinds[@]} - 1)))',
        '    fi',
        '    ((n < ${#kinds[@]})) || return',
        f'    {function}_kind "${{kinds[n]}}" "${{args[0]-}}"',
        '}',
        f'complete -F {function} {program}',
        '',
    ]
    return '\n'.join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    path, output = sys.argv[1], sys.argv[2]
    program = os.path.basename(path)
    text = subprocess.run([path, '--help'], check=True, capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL='C')).stdout
    commands, options = parse_help(program, text)
    if not commands:
        sys.exit(f'completion.py: no commands found in "{program} --help"')
    with open(output, 'w') as out:
        out.write(completion_script(program, commands, options))


if __name__ == '__main__':
    main()
