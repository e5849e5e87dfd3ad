#!/usr/bin/env python3
"""Cuts the fenced code blocks out of the documentation, so that the tests
run the documentation's own code.

    doc_blocks.py OUTDIR NAMES FILE...

NAMES is a comma-separated list of the block names that dedicated tests read
(a block is named by the line "<!-- test: NAME -->" right above it). Every
other block is tested by its language:

  cpp   compiled against the library and run; a block without `int main(` is
        the body of main, with <brovik.h> and the usual standard headers
  sh    run with sh -e in an empty folder, with the tool on PATH
  text  right after a cpp or sh block: what that block prints, compared
        exactly

The marker "<!-- test: ci -->" says that CI runs each command of the block,
as written; the tests compare them with .ci/run.

Writes OUTDIR/blocks.cmake, which lists the blocks by kind, one file per
block beside it (rewritten only when it changes, so that an edit of one page
rebuilds only its own examples), and OUTDIR/untested.txt, which names every
block that no test would run (empty when there is none).
"""

import pathlib
import re
import sys

MARKER = re.compile(r"^\s*<!-- test: ([A-Za-z0-9_-]+) -->$")
OPENING = re.compile(r"^(\s*)```([A-Za-z0-9+-]*)$")

CPP_PRELUDE = """\
#include <brovik.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
"""


class Block:
    def __init__(self, page, line, language, name, text):
        self.page, self.line, self.language, self.name, self.text = page, line, language, name, text

    def where(self):
        return f"{self.page.name}:{self.line}"


def blocks_of(page):
    lines = page.read_text(encoding="utf-8").split("\n")
    found = []
    i = 0
    while i < len(lines):
        opening = OPENING.match(lines[i])
        if not opening:
            i += 1
            continue
        marker = MARKER.match(lines[i - 1]) if i > 0 else None
        indent = opening.group(1)
        end = i + 1
        while end < len(lines) and lines[end] != indent + "```":
            end += 1
        if end == len(lines):
            raise SystemExit(f"{page.name}:{i + 1}: the block is not closed")
        # A block inside a list item is indented as the item is.
        text = "".join(l[len(indent):] + "\n" if l.startswith(indent) else l + "\n" for l in lines[i + 1:end])
        found.append(Block(page, i + 1, opening.group(2), marker.group(1) if marker else None, text))
        i = end + 1
    return found


def write_if_changed(path, text):
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def cpp_program(block):
    source = f'#line {block.line + 1} "{block.page.name}"\n{block.text}'
    if "int main(" in block.text:
        return source
    # The includes of a body go above main.
    includes = [l for l in block.text.split("\n") if l.startswith("#include")]
    body = "\n".join("" if l.startswith("#include") else l for l in block.text.split("\n"))
    return (CPP_PRELUDE + "\n".join(includes) + "\n\nint main() {\n" +
            f'#line {block.line + 1} "{block.page.name}"\n{body}\n    return 0;\n}}\n')


def main():
    out = pathlib.Path(sys.argv[1])
    names = set(filter(None, sys.argv[2].split(",")))
    pages = [pathlib.Path(p) for p in sys.argv[3:]]
    out.mkdir(parents=True, exist_ok=True)
    kinds = {"cpp": [], "sh": [], "ci": []}
    untested = []
    for page in pages:
        blocks = blocks_of(page)
        stem = page.stem
        k = 0
        while k < len(blocks):
            block = blocks[k]
            ident = f"{stem}-{block.line}"
            expected = None
            follower = blocks[k + 1] if k + 1 < len(blocks) else None
            if follower and follower.language == "text" and follower.name is None and block.name is None:
                expected = follower.text
            if block.name == "ci":
                kinds["ci"].append(ident)
                write_if_changed(out / f"{ident}.ci", block.text)
            elif block.name is not None:
                if block.name not in names:
                    untested.append(f"{block.where()}: no test reads the block named {block.name}")
            elif block.language == "cpp":
                kinds["cpp"].append(ident)
                write_if_changed(out / f"{ident}.cpp", cpp_program(block))
            elif block.language == "sh":
                kinds["sh"].append(ident)
                write_if_changed(out / f"{ident}.sh", block.text)
            else:
                untested.append(f"{block.where()}: a ```{block.language} block that no test runs "
                                "(mark it for a test, or give it a cpp or sh block to follow)")
            if expected is not None:
                write_if_changed(out / f"{ident}.out", expected)
                k += 1
            elif (out / f"{ident}.out").exists():
                (out / f"{ident}.out").unlink()
            k += 1
    manifest = "".join(f"set(BROVIK_DOC_{kind.upper()}_BLOCKS {' '.join(ids)})\n" for kind, ids in kinds.items())
    write_if_changed(out / "blocks.cmake", manifest)
    write_if_changed(out / "untested.txt", "".join(line + "\n" for line in untested))


if __name__ == "__main__":
    main()
