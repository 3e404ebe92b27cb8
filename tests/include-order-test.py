#!/usr/bin/env python3
"""Every include of the tree stays within what its folder's targets link.

With one include root a file could include any header; this keeps the parts'
order: a file in FOLDER may include the headers of FOLDER itself and of the
folders of the targets that FOLDER's targets link, directly or through
others. A folder that no target builds (test fixtures) may be included from
anywhere; fuzz/ compiles the parts' sources itself and is left out.

  tests/include-order-test.py SOURCE_DIR INCLUDE_MAP
"""

import pathlib
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_map(path, root):
    folder_of, links = {}, {}
    for line in path.read_text(encoding="utf-8").splitlines():
        target, folder, linked = line.split("\t")
        folder_of[target] = pathlib.Path(folder).relative_to(root).as_posix()
        links[target] = [name for name in linked.split(";") if name]
    return folder_of, links


def reachable(target, links):
    seen, todo = set(), [target]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        todo += links.get(name, [])
    return seen


def source_files(root):
    """The tree's sources: git's list, or, outside a clone, every folder but the builds'."""
    try:
        listed = subprocess.run(["git", "ls-files", "*.cpp", "*.h"], cwd=root,
                                capture_output=True, text=True)
        if listed.returncode == 0:
            return listed.stdout.split()
    except OSError:
        pass
    return [path.relative_to(root).as_posix() for pattern in ("*.cpp", "*.h")
            for path in root.rglob(pattern)
            if not any(part.startswith(".") or part == "build" for part in path.parts)]


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    folder_of, links = read_map(pathlib.Path(sys.argv[2]), root)
    targets_in = {}
    for target, folder in folder_of.items():
        targets_in.setdefault(folder, []).append(target)
    built = set(targets_in)

    allowed = {}
    for folder, targets in targets_in.items():
        names = set().union(*(reachable(t, links) for t in targets))
        allowed[folder] = {folder_of[n] for n in names if n in folder_of} | {folder}

    files = source_files(root)
    problems = []
    for name in files:
        folder = pathlib.PurePosixPath(name).parent.as_posix()
        if folder.startswith("fuzz") or folder not in allowed:
            continue
        text = (root / name).read_text(encoding="utf-8")
        for header in INCLUDE.findall(text):
            header_folder = pathlib.PurePosixPath(header).parent.as_posix()
            if header_folder.startswith("fuzz"):
                continue
            if header_folder in built and header_folder not in allowed[folder]:
                problems.append(f"{name}: includes {header}, but {folder}/ links nothing of"
                                f" {header_folder}/")
    for problem in problems:
        print(problem)
    print("ok" if not problems else f"{len(problems)} includes across the parts' order")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
