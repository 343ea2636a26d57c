#!/usr/bin/env python3
"""Writes a data set of many repeated records for the memory of a run.

NRECORDS records of one trait spread evenly over ANIMALS animals (all of
them with records, in the order of their identities), a pedigree of the
ANIMALS animals over a few generations, herd-year fixed, animal (NRM) and
permanent environment (IDE) random: 10 million records on 400 animals give
25,000 records per animal, on 1.4 million animals about 7.

Usage: gen_memory.py DIR animals records [seed]
"""
import os
import random
import sys


def main():
    out = sys.argv[1]
    nanim = int(sys.argv[2])
    nrec = int(sys.argv[3])
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 4711)
    os.makedirs(out, exist_ok=True)
    gens = 4 if nanim < 10000 else 8
    pergen = max(1, nanim // gens)
    with open(os.path.join(out, "ped.dat"), "w") as f:
        lines = []
        for a in range(1, nanim + 1):
            g = min(gens - 1, (a - 1) // pergen)
            s = d = 0
            if g > 0:
                # sires odd, dams even identities of the generation before
                lo, hi = (g - 1) * pergen + 1, g * pergen
                s = lo + 2 * rng.randint(0, (hi - lo) // 2) if rng.random() > 0.05 else 0
                d = lo + 1 + 2 * rng.randint(0, (hi - lo - 1) // 2) if rng.random() > 0.05 else 0
                s = s if s % 2 == 1 else 0
                d = d if d % 2 == 0 else 0
            lines.append(f"{a} {s} {d}\n")
            if len(lines) > 200000:
                f.writelines(lines)
                lines = []
        f.writelines(lines)
    with open(os.path.join(out, "data.dat"), "w") as f:
        lines = []
        done = 0
        for a in range(1, nanim + 1):
            n = nrec * a // nanim - done
            done += n
            herd = 1 + (a * 7919) % 500
            for r in range(n):
                hy = herd * 100 + r % 20 + 1
                lines.append(f"{rng.gauss(100, 10):.1f} {a} {a} {hy}\n")
            if len(lines) > 200000:
                f.writelines(lines)
                lines = []
        f.writelines(lines)
    with open(os.path.join(out, "tavrin.par"), "w") as f:
        f.write("""# One trait, repeated records: herd-year fixed, animal and permanent environment
COMMENT bench: repeatability model for the memory of the set-up
ANALYSIS UNI
PEDS ped.dat
DATA data.dat
  y
  animal
  pe 1500000
  hy 50100
END
MODEL
  FIX hy
  RAN animal NRM
  RAN pe IDE
  TR y
END
VAR residual 1
  60.0
VAR animal 1
  30.0
VAR pe 1
  10.0
""")
    print(f"animals {nanim}  records {nrec}")


if __name__ == "__main__":
    main()
