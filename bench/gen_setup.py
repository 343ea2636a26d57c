#!/usr/bin/env python3
"""Writes a large two-trait data set for timing the set-up of a standard run.

Pedigree: ANIMALS animals over GENS generations (random matings with a
limited number of sires per generation, so some inbreeding; about 5 % of
parents unknown).  Data: records on the last RECANIM animals, 1 to 3 records
per animal (repeated records), each record holding both traits; fixed effects
herd-year-season (about 20,000 levels) and sex, age as a linear and quadratic
covariable; random effects animal (NRM) and permanent environment (IDE).

With the model "single" (sixth argument) each animal with records has one
record of one trait (herd and sex fixed, animal NRM), the model of the
comparison with the reference set-up of bench_setup_ref; with "two" it has
one record of each of two traits in that model.

Usage: gen_setup.py DIR [animals] [recanim] [seed] [sires per generation] [rep2|single|two]
"""
import os
import random
import sys


def main():
    out = sys.argv[1]
    nanim = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    nrecan = int(sys.argv[3]) if len(sys.argv) > 3 else 800_000
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 4711
    nsires = int(sys.argv[5]) if len(sys.argv) > 5 else 400
    kind = sys.argv[6] if len(sys.argv) > 6 else "rep2"
    if kind not in ("rep2", "single", "two"):
        sys.exit("model must be rep2, single or two")
    gens = 10
    rng = random.Random(seed)
    os.makedirs(out, exist_ok=True)
    pergen = nanim // gens
    sex = [0] * (nanim + 1)
    sires = []
    dams = []
    with open(os.path.join(out, "ped.dat"), "w") as f:
        ident = 0
        for g in range(gens):
            n = pergen if g < gens - 1 else nanim - ident
            # a few hundred sires per generation give the inbreeding
            sirepool = rng.sample(sires, min(len(sires), nsires)) if sires else []
            males, females = [], []
            lines = []
            for _ in range(n):
                ident += 1
                s = d = 0
                if g > 0:
                    s = rng.choice(sirepool) if rng.random() >= 0.05 else 0
                    d = rng.choice(dams) if rng.random() >= 0.05 else 0
                sx = 1 + (rng.random() < 0.5)
                sex[ident] = sx
                (males if sx == 1 else females).append(ident)
                lines.append(f"{ident} {s} {d}\n")
            f.writelines(lines)
            sires = males
            # dams of the last two generations
            dams = females + dams[: len(dams) // 2]
    first = nanim - nrecan + 1
    nrec = 0
    if kind == "single":
        write_single(out, rng, first, nanim, sex)
        print(f"animals {nanim}  animals with records {nrecan}  records {nrecan}")
        return
    if kind == "two":
        write_two(out, rng, first, nanim, sex)
        print(f"animals {nanim}  animals with records {nrecan}  records per trait {nrecan}")
        return
    with open(os.path.join(out, "data.dat"), "w") as f:
        lines = []
        for a in range(first, nanim + 1):
            gen = (a - 1) // pergen
            herd = 1 + (a * 7919) % 625
            u = rng.random()
            nr = 1 if u < 0.40 else (2 if u < 0.75 else 3)
            recs = []
            for r in range(nr):
                year = min(gens - 1, gen + r) + 1      # 1..10
                season = rng.randint(1, 4)
                hys = herd * 1000 + year * 10 + season
                age = rng.randint(300, 900) + 365 * r
                y1 = 0.05 * age + rng.gauss(0, 10) + 100
                y2 = 0.02 * age + rng.gauss(0, 5) + 40
                recs.append((hys, age, y1, y2))
            nrec += nr
            for t in (1, 2):
                for hys, age, y1, y2 in recs:
                    y = y1 if t == 1 else y2
                    lines.append(f"{t} {y:.2f} {a} {a} {hys} {sex[a]} {age}\n")
            if len(lines) > 200000:
                f.writelines(lines)
                lines = []
        f.writelines(lines)
    with open(os.path.join(out, "tavrin.par"), "w") as f:
        f.write("""# Two traits, repeated records: herd-year-season, sex, age (linear and
# quadratic), animal and permanent environment
COMMENT bench: two-trait repeatability animal model
ANALYSIS MUV 2
PEDS ped.dat
DATA data.dat
  TR1 trait
  TR1 y1
  TR1 animal
  TR1 pe 900000
  TR1 hys 25000
  TR1 sex 2
  TR1 age
  TR2 trait
  TR2 y2
  TR2 animal
  TR2 pe 900000
  TR2 hys 25000
  TR2 sex 2
  TR2 age
END
MODEL
  FIX hys
  FIX sex
  COV age(2,POL)
  RAN animal NRM
  RAN pe IDE
  TR y1 1 -9
  TR y2 2 -9
END
VAR residual 2
  60.0  5.0
  20.0
VAR animal 2
  30.0 4.0
  10.0
VAR pe 2
  10.0 1.0
  4.0
SPECIAL
  RPTCOV ALIGNED
END
""")
    print(f"animals {nanim}  animals with records {nrecan}  records per trait {nrec}")


def write_single(out, rng, first, nanim, sex):
    """One record per animal: herd, sex, animal."""

    def rows():
        for a in range(first, nanim + 1):
            herd = 1 + (a * 7919) % 2000
            y = rng.gauss(0, 10) + 100 + 0.01 * herd
            yield f"{y:.2f} {a} {herd} {sex[a]}\n"

    write_lines(os.path.join(out, "data.dat"), rows())
    with open(os.path.join(out, "tavrin.par"), "w") as f:
        f.write("""# One trait, one record per animal: herd and sex fixed, animal NRM
COMMENT bench: single-trait animal model
ANALYSIS UNI
PEDS ped.dat
DATA data.dat
  y
  animal
  herd 2000
  sex 2
END
MODEL
  FIX herd
  FIX sex
  RAN animal NRM
  TR y
END
VAR residual 1
  60.0
VAR animal 1
  30.0
""")


def write_two(out, rng, first, nanim, sex):
    """One record of each of two traits per animal: herd, sex, animal."""

    def rows():
        for a in range(first, nanim + 1):
            herd = 1 + (a * 7919) % 2000
            e = rng.gauss(0, 10)
            y1 = e + 100 + 0.01 * herd
            y2 = 0.3 * e + rng.gauss(0, 5) + 40 + 0.005 * herd
            yield f"1 {y1:.2f} {a} {herd} {sex[a]}\n"
            yield f"2 {y2:.2f} {a} {herd} {sex[a]}\n"

    write_lines(os.path.join(out, "data.dat"), rows())
    columns = "".join(f"  TR{t} {c}\n" for t in (1, 2) for c in ("trait", f"y{t}", "animal", "herd 2000", "sex 2"))
    with open(os.path.join(out, "tavrin.par"), "w") as f:
        f.write("# Two traits, one record each per animal: herd and sex fixed, animal NRM\n"
                "COMMENT bench: two-trait animal model\nANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n"
                + columns +
                "END\nMODEL\n  FIX herd\n  FIX sex\n  RAN animal NRM\n  TR y1 1 -9\n  TR y2 2 -9\nEND\n"
                "VAR residual 2\n  60.0  5.0\n  20.0\nVAR animal 2\n  30.0 4.0\n  10.0\n")


def write_lines(path, rows):
    """The lines of rows into the file at path, in blocks."""
    with open(path, "w") as f:
        block = []
        for line in rows:
            block.append(line)
            if len(block) > 200000:
                f.writelines(block)
                block = []
        f.writelines(block)

if __name__ == "__main__":
    main()
