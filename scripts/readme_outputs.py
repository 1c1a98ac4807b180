#!/usr/bin/env python3
"""Checks (or with --update rewrites) the outputs the README shows.

Every fenced block whose first line is "$ motorcal ..." (continued over
lines ending in a backslash) and that shows output is run with MOTORCAL in a
fresh folder where `motorcal demo` has written ./motorcal-demo, and its
standard output must be the block's text after the command, byte for byte.
Blocks that show a command alone are not run. The exit status is 1 when an
output drifted (each is shown as a diff), 0 when all agree.

Usage: readme_outputs.py [--update] MOTORCAL README.md"""
import difflib
import os
import shlex
import subprocess
import sys
import tempfile


def blocks(lines):
    """(first line, end line, command, shown output) of each shown run."""
    k = 0
    while k < len(lines):
        if lines[k].startswith("```") and k + 1 < len(lines) and lines[k + 1].startswith(
                "$ motorcal "):
            start = k + 1
            command = lines[start][2:].rstrip("\n")
            k = start
            while command.endswith("\\"):
                k += 1
                command = command[:-1] + " " + lines[k].strip()
            first_output = k + 1
            end = first_output
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            yield first_output, end, command, "".join(lines[first_output:end])
            k = end
        k += 1


def main():
    args = sys.argv[1:]
    update = args[:1] == ["--update"]
    if update:
        args = args[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    motorcal, readme = os.path.abspath(args[0]), args[1]
    with open(readme, encoding="utf-8") as f:
        lines = f.readlines()
    drifted = 0
    replacements = []
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([motorcal, "demo"], cwd=work, check=True, capture_output=True, timeout=120)
        for first, end, command, shown in blocks(lines):
            if not shown:
                continue
            argv = shlex.split(command)
            run = subprocess.run([motorcal] + argv[1:], cwd=work, capture_output=True,
                                 text=True, timeout=120)
            if run.stdout == shown:
                continue
            drifted += 1
            replacements.append((first, end, run.stdout))
            print(f"{readme}:{first + 1}: the output of `{command}` drifted:")
            sys.stdout.writelines(difflib.unified_diff(
                shown.splitlines(True), run.stdout.splitlines(True), "README", "build"))
    if update and replacements:
        for first, end, text in sorted(replacements, reverse=True):
            lines[first:end] = [text]
        with open(readme, "w", encoding="utf-8") as f:
            f.writelines(lines)
        print(f"{readme}: {drifted} outputs rewritten")
        return 0
    return 1 if drifted else 0


if __name__ == "__main__":
    sys.exit(main())
