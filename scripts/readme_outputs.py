#!/usr/bin/env python3
"""The README's shown outputs, checked against the tool that is built.

Every fenced block of README.md that opens with a line "$ motorcal ..."
(continued by lines ending in a backslash) and goes on with output lines
is a transcript: the command is run in a scratch folder that holds the
demo's files (motorcal-demo/, as `motorcal demo` writes them), and what it
prints, standard output then standard error, must be the block's lines.

  readme_outputs.py MOTORCAL README            exit 1 and a diff on drift
  readme_outputs.py MOTORCAL README --update   rewrite the blocks in place
"""
import difflib
import os
import shlex
import subprocess
import sys
import tempfile


def transcripts(lines):
    """(first, end, command, output) for each transcript block: lines
    [first, end) are the block's inside."""
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            first = i + 1
            end = first
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            body = lines[first:end]
            if body and body[0].startswith("$ motorcal"):
                k = 0
                command = body[0][2:]
                while command.endswith("\\") and k + 1 < len(body):
                    k += 1
                    command = command[:-1] + " " + body[k].strip()
                output = body[k + 1:]
                if output:
                    yield first, first + k + 1, end, command, output
            i = end + 1
        else:
            i += 1


def run(motorcal, command, folder):
    args = shlex.split(command)
    assert args[0] == "motorcal"
    done = subprocess.run([motorcal] + args[1:], cwd=folder, capture_output=True,
                          text=True, timeout=120,
                          env=dict(os.environ, LC_ALL="C", COLUMNS="80"))
    return (done.stdout + done.stderr).splitlines()


def main():
    if len(sys.argv) not in (3, 4) or (len(sys.argv) == 4 and sys.argv[3] != "--update"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    motorcal = os.path.abspath(sys.argv[1])
    readme = sys.argv[2]
    update = len(sys.argv) == 4
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    drift = False
    edits = []
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([motorcal, "demo", "--out", "motorcal-demo"], cwd=folder, check=True,
                       capture_output=True, timeout=120)
        for _, out_first, end, command, shown in transcripts(lines):
            # The demo writes its folder afresh; the others read it.
            got = run(motorcal, command, folder)
            if got != shown:
                drift = True
                edits.append((out_first, end, got))
                if not update:
                    sys.stdout.writelines(
                        l + "\n" for l in difflib.unified_diff(
                            shown, got, f"README: {command}", "as the tool prints it",
                            lineterm=""))
    if update and edits:
        for out_first, end, got in sorted(edits, reverse=True):
            lines[out_first:end] = got
        with open(readme, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        print(f"{len(edits)} transcript(s) rewritten")
        return 0
    return 1 if drift else 0


if __name__ == "__main__":
    sys.exit(main())
