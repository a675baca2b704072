#!/usr/bin/env python3
"""Doxygen input filter for nivor's public headers.

The headers document themselves in plain // comments: the block that opens
each header is its contract (what may be called concurrently, what blocks,
what throws), and a block right above a class, struct or class template says
what that type is. This filter hands exactly those blocks to Doxygen, as
verbatim text (they are written to be read as they stand, and their
angle brackets and backslashes are not markup), and leaves every other
line as it is, so line numbers stay right.
"""
import re
import sys

TYPE_START = re.compile(r"^\s*(template\s*<|(class|struct|union|enum)\s+(NIVOR_[A-Z_]+(\(.*?\))?\s+)?\w)")
COMMENT = re.compile(r"^(\s*)//\s?(.*)$")


def as_doc(block, indent, opening):
    """The comment block as one Doxygen comment on the same lines."""
    text = [line.replace("*/", "* /") for line in block]
    out = [indent + "/** @verbatim " + text[0]]
    out += [indent + "    " + t for t in text[1:]]
    # "@file" without a name (the rest of its line) means this file.
    out[-1] += " @endverbatim" + (" @file" if opening else "") + " */"
    return out


def filter_lines(lines):
    out = []
    i = 0
    opening_done = False
    while i < len(lines):
        m = COMMENT.match(lines[i])
        if not m or "NOLINT" in lines[i]:
            if lines[i].strip():
                opening_done = True
            out.append(lines[i])
            i += 1
            continue
        start, indent, block = i, m.group(1), []
        while i < len(lines) and COMMENT.match(lines[i]) and "NOLINT" not in lines[i]:
            block.append(COMMENT.match(lines[i]).group(2))
            i += 1
        nxt = lines[i] if i < len(lines) else ""
        if not opening_done and start == 0:
            out += as_doc(block, indent, True)
        elif TYPE_START.match(nxt):
            out += as_doc(block, indent, False)
        else:
            out += lines[start:i]
        opening_done = True
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    sys.stdout.write("\n".join(filter_lines(lines)))


if __name__ == "__main__":
    main()
