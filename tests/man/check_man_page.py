#!/usr/bin/env python3
"""Reads a man page as man(1) shows it at WIDTH columns and fails on any warning of groff or
man, on a section a reader looks for that is missing or stands twice, and on a line wider than
WIDTH.

    check_man_page.py MAN PAGE WIDTH
"""
import os
import subprocess
import sys
import unicodedata

# The sections of every page, and those a program's page (section 1) has as well.
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXAMPLES", "SEE ALSO"]
PROGRAM_SECTIONS = ["OPTIONS", "EXIT STATUS", "ENVIRONMENT"]


def columns(line):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 0
               if unicodedata.combining(c) else 1 for c in line)


def faults(man, page, width):
    env = dict(os.environ, MANWIDTH=str(width), LC_ALL="C.UTF-8")
    env.pop("MAN_KEEP_FORMATTING", None)
    shown = subprocess.run([man, "--warnings", "-E", "UTF-8", "-l", page], env=env,
                           capture_output=True, text=True)
    if shown.returncode != 0 or shown.stderr:
        return [f"man ended with {shown.returncode}: {shown.stderr.strip()}"]
    lines = shown.stdout.splitlines()
    wanted = SECTIONS + (PROGRAM_SECTIONS if page.endswith(".1") else [])
    found = [f"the section {s} stands {lines.count(s)} times, not once"
             for s in wanted if lines.count(s) != 1]
    wide = [f"line {n} is {columns(line)} columns wide: {line}"
            for n, line in enumerate(lines, 1) if columns(line) > width]
    return found + wide


def main():
    man, page, width = sys.argv[1], sys.argv[2], int(sys.argv[3])
    problems = faults(man, page, width)
    for problem in problems:
        print(f"{page}: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
