#!/usr/bin/env python3
"""Stage times of a set-up run from the time-stamped screen of bench_setup.sh.

Usage: stages.py screen.txt [screen.txt ...]  (one column per file)
Each stage ends at the last screen line that belongs to it; times in seconds.
"""
import sys

# (stage, text of the line that ends it; the last line with it counts)
ENDS = [
    ("options + parameter file", "End of parameter file reached"),
    ("sort check + repeats", "Data file appers to be sorted"),
    ("pedigree reduction", 'no. of IDs "linked" to data'),
    ("pedigree list", "Total no. of animal IDs found"),
    ("pruning", "New no. of animals"),
    ("first data scan", "Maximum no. of records/individual"),
    ("  NRM inverse: count", "NRMInv Count"),
    ("  NRM inverse: inbreeding", "amongst inbred animals"),
    ("  NRM inverse: pruned file", "PrunedPedFile1.dat\" written"),
    ("  NRM inverse: build", "No. of elements ="),
    ("equation numbers", "Zero out"),
    ("recoding + summaries (to stop)", "Exit TAVRIN"),
]


def stage_times(path):
    lines = []
    for raw in open(path, errors="replace"):
        try:
            t = float(raw[:8])
        except ValueError:
            continue
        lines.append((t, raw[9:]))
    out, prev = [], 0.0
    for _, key in ENDS:
        hits = [t for t, s in lines if key in s]
        end = hits[-1] if hits else prev
        out.append(end - prev)
        prev = end
    return out, prev


def main():
    cols = [stage_times(p) for p in sys.argv[1:]]
    w = max(len(n) for n, _ in ENDS)
    for i, (name, _) in enumerate(ENDS):
        print(f"{name:<{w}}" + "".join(f"{c[0][i]:9.2f}" for c in cols))
    print(f"{'total':<{w}}" + "".join(f"{c[1]:9.2f}" for c in cols))


if __name__ == "__main__":
    main()
