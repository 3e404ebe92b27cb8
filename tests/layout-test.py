#!/usr/bin/env python3
"""The layout table of docs/development.md against the source tree.

Every top-level folder with a CMakeLists.txt has a row and every row names
folders that exist; the row of poll/ names each folder of tezora-poll, and
the tests of tezora-poll sit in folders that mirror poll/.

  tests/layout-test.py SOURCE_DIR
"""

import pathlib
import re
import sys


def table_rows(text):
    section = text.split("## Layout", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) < 2 or not cells[0].startswith("`"):
            continue
        for folder in re.findall(r"`([^`]+)/`", cells[0]):
            rows[folder] = cells[1]
    return rows


def main():
    root = pathlib.Path(sys.argv[1])
    rows = table_rows((root / "docs" / "development.md").read_text(encoding="utf-8"))
    problems = []

    parts = {path.parent.name for path in root.glob("*/CMakeLists.txt")}
    problems += [f"{name}/ has no row" for name in sorted(parts - rows.keys())]
    problems += [f"the row {name}/ names no folder" for name in sorted(rows.keys() - parts)
                 if not (root / name).is_dir()]

    poll = root / "poll"
    folders = {path.parent.relative_to(poll) for path in poll.glob("*/**/CMakeLists.txt")}
    named = set(re.findall(r"`([a-z/]+)/`", rows.get("poll", "")))
    for folder in sorted(folders):
        if folder.name not in named and str(folder) not in named:
            problems.append(f"the row poll/ does not name poll/{folder}/")
    known = {f.name for f in folders} | {str(f) for f in folders}
    problems += [f"the row poll/ names {name}/, which poll/ does not hold"
                 for name in sorted(named - known)]

    tests = root / "tests" / "poll"
    for test in sorted(tests.glob("*/**/test_*.cpp")):
        folder = test.parent.relative_to(tests)
        if not (poll / folder / "CMakeLists.txt").is_file():
            problems.append(f"tests/poll/{folder}/{test.name} has no poll/{folder}/ beside it")

    for problem in problems:
        print(problem)
    print("ok" if not problems else f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
