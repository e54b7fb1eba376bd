#!/usr/bin/env python3
"""Checks that the README's examples are the files the test suite builds.

A quoted example is the fenced code block right after a line

    <!-- example: examples/NAME.c -->

in README.md; it must equal that file byte for byte. Every file in examples/
must be quoted at least once, so that none is built and tested but never
shown. Usage: check_readme.py SOURCE_DIR
"""
import pathlib
import re
import sys

MARKER = re.compile(r"^<!-- example: (\S+) -->$")


def quoted_examples(readme):
    """Yields (line number of the marker, path, block text) for each marker."""
    lines = readme.split("\n")
    for index, line in enumerate(lines):
        match = MARKER.match(line)
        if not match:
            continue
        number = index + 1
        if index + 1 >= len(lines) or not lines[index + 1].startswith("```"):
            yield number, match.group(1), None
            continue
        end = index + 2
        while end < len(lines) and lines[end] != "```":
            end += 1
        yield number, match.group(1), "\n".join(lines[index + 2 : end]) + "\n"


def main():
    source = pathlib.Path(sys.argv[1])
    readme = (source / "README.md").read_text()
    failures = []
    shown = set()
    for number, path, block in quoted_examples(readme):
        shown.add(path)
        where = f"README.md:{number}: {path}"
        file = source / path
        if block is None:
            failures.append(f"{where}: no code block follows the marker")
        elif not file.is_file():
            failures.append(f"{where}: no such file")
        elif block != file.read_text():
            quoted = block.split("\n")
            actual = file.read_text().split("\n")
            line = next(
                (i for i, (a, b) in enumerate(zip(quoted, actual)) if a != b),
                min(len(quoted), len(actual)),
            )
            failures.append(f"{where}: the README differs from the file "
                            f"at its line {line + 1}")
    for file in sorted((source / "examples").glob("*.c")):
        path = file.relative_to(source).as_posix()
        if path not in shown:
            failures.append(f"README.md: {path} is never quoted")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(shown)} examples quoted, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
