#!/usr/bin/env python3
"""Checks that the guide's code is the examples' code.

    check_guide.py SOURCE_DIR

Every fenced block in docs/guide.md that follows a line
"<!-- example: PATH -->" must appear, as it is, in the file PATH of the
tree, and every program in examples/ must be quoted at least once. Prints
one line per block that drifted and exits 1 if there is any.
"""

import os
import re
import sys

MARKER = re.compile(r"^<!-- example: (\S+) -->$")


def blocks(guide):
    lines = guide.splitlines()
    i = 0
    while i < len(lines):
        match = MARKER.match(lines[i])
        if match:
            fence = i + 1
            if fence >= len(lines) or not lines[fence].startswith("```"):
                yield match.group(1), None, i + 1
            else:
                end = fence + 1
                while end < len(lines) and lines[end] != "```":
                    end += 1
                yield match.group(1), "\n".join(lines[fence + 1:end]) + "\n", i + 1
                i = end
        i += 1


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    root = sys.argv[1]
    with open(os.path.join(root, "docs", "guide.md"), encoding="utf-8") as file:
        guide = file.read()
    problems = []
    quoted = set()
    count = 0
    for path, code, line in blocks(guide):
        count += 1
        if code is None:
            problems.append(f"docs/guide.md:{line}: no code block after the marker")
            continue
        try:
            with open(os.path.join(root, path), encoding="utf-8") as file:
                source = file.read()
        except OSError:
            problems.append(f"docs/guide.md:{line}: {path} does not exist")
            continue
        quoted.add(path)
        if code not in source:
            problems.append(f"docs/guide.md:{line}: the block is not in {path} as it is")
    examples = os.path.join(root, "examples")
    for name in sorted(os.listdir(examples)):
        program = os.path.join("examples", name, "main.cpp")
        if os.path.isfile(os.path.join(root, program)) and program not in quoted:
            problems.append(f"docs/guide.md: {program} is never quoted")
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"check_guide: {count} blocks, each one in its example as it is")
    return 0


if __name__ == "__main__":
    sys.exit(main())
