#!/usr/bin/env python3
"""Writes a deterministic tree of source-like text files for the grep benchmark.

usage: gen_tree.py DEST [--files N] [--megabytes M] [--seed S]

The same arguments always give the same bytes. Every file has an extension that the grep
tool treats as text, no name starts with a dot and no folder is one the tool passes over, so
the grep tool and ripgrep see exactly the same set of files.
"""

import argparse
import os
import random
import sys

EXTENSIONS = [".go", ".py", ".js", ".ts", ".c", ".h", ".rs", ".java", ".md", ".txt", ".json"]
WORDS = (
    "alpha beta gamma delta value index count buffer reader writer handler request response "
    "client server session token config option result error status channel worker queue "
    "record journal update manifest digest signature stream socket message header body "
    "string number vector table column offset limit length parent child node tree walk "
    "match pattern regex search context cancel deadline timer event signal process thread"
).split()
KEYWORDS = ["func", "struct", "return", "if", "for", "let", "const", "class", "def", "var"]
MARKERS = ["TODO", "FIXME", "XXX", "ERROR", "WARNING", "NOTE"]


def make_line(rng):
    kind = rng.random()
    words = rng.choices(WORDS, k=rng.randint(2, 12))
    indent = "    " * rng.randint(0, 3)
    if kind < 0.02:
        return f"{indent}// {rng.choice(MARKERS)}: {' '.join(words)}"
    if kind < 0.10:
        return f"{indent}{rng.choice(KEYWORDS)} {words[0]}_{words[-1]}({', '.join(words[1:4])}) {{"
    if kind < 0.15:
        return f"{indent}log.{rng.choice(['Info', 'Warn', 'Error'])}(\"{' '.join(words)}\")"
    if kind < 0.20:
        return ""
    return f"{indent}{words[0]} = {'.'.join(words[1:])};"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--megabytes", type=int, default=300)
    ap.add_argument("--seed", type=int, default=20240601)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    # A pool of distinct lines keeps generation fast; files draw lines from it at random.
    pool = [make_line(rng) for _ in range(200000)]
    total = args.megabytes * 1024 * 1024
    # Sizes follow a long-tailed spread (many small files, a few large ones), scaled to the
    # requested total.
    weights = [rng.paretovariate(1.3) for _ in range(args.files)]
    scale = total / sum(weights)
    os.makedirs(args.dest, exist_ok=True)
    written = 0
    for i in range(args.files):
        folder = os.path.join(args.dest, f"pkg{i % 37:02d}", f"mod{(i // 37) % 23:02d}")
        os.makedirs(folder, exist_ok=True)
        name = f"{rng.choice(WORDS)}_{i:05d}{rng.choice(EXTENSIONS)}"
        want = max(64, int(weights[i] * scale))
        lines = []
        size = 0
        while size < want:
            line = pool[rng.randrange(len(pool))]
            lines.append(line)
            size += len(line) + 1
        data = ("\n".join(lines) + "\n").encode()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        written += len(data)
    print(f"{args.files} files, {written} bytes in {args.dest}", file=sys.stderr)


if __name__ == "__main__":
    main()
