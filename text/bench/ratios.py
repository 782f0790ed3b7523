#!/usr/bin/env python3
"""Reads TextBenchmark's JSON output on stdin and prints, for each pair
Ours_X / Libc_X, the two median times and their ratio (ours over libc)."""
import json
import sys

runs = json.load(sys.stdin)
median = {b["run_name"]: b["real_time"] for b in runs["benchmarks"] if b.get("aggregate_name") == "median"}
cv = {b["run_name"]: b["real_time"] for b in runs["benchmarks"] if b.get("aggregate_name") == "cv"}
print(f"| {'case':14} | {'ours ns':>8} | {'libc ns':>8} | {'ours/libc':>9} | {'cv ours/libc':>12} |")
print(f"|{'-' * 16}|{'-' * 10}|{'-' * 10}|{'-' * 11}|{'-' * 14}|")
order = ["BootVariable", "TraceLine", "Guid", "Copy", "Fill", "Compare"]


def key(case):
    group, _, size = case.partition("/")
    return (order.index(group) if group in order else len(order), int(size or 0))


for case in sorted((n[len("Ours_"):] for n in median if n.startswith("Ours_")), key=key):
    ours = median["Ours_" + case]
    libc = median["Libc_" + case]
    spread = f"{cv.get('Ours_' + case, 0) * 100:.0f}% / {cv.get('Libc_' + case, 0) * 100:.0f}%"
    print(f"| {case:14} | {ours:8.1f} | {libc:8.1f} | {ours / libc:9.2f} | {spread:>12} |")
