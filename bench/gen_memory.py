#!/usr/bin/env python3
"""Writes a data set of many repeated records for the memory of a run.

NRECORDS records of one trait spread evenly over ANIMALS animals (all of
them with records, in the order of their identities), a pedigree of the
ANIMALS animals over a few generations (parents from the generation before,
near their offspring in the order of identities, as in a population of
herds), herd-year fixed (groups of 20 animals, the records of each group in
four herd-years), animal (NRM) and permanent environment (IDE) random, the
records simulated from that model with the starting variances of the
parameter file (animal 30, permanent environment 10, residual 60), so
that the estimation converges in a few iterates: 10
million records on 400 animals give 25,000 records per animal, on 1.4
million animals about 7. The equations of the second form a system whose
factor fits the 32-bit subscripts of the symbolic factorisation.

With TRAITS above 1 every record (data line) holds that many traits, all
recorded ("MODEL EQ"), each with its own breeding values and permanent
environment (genetic and permanent-environment correlations 0.5 between
the traits) and aligned repeats ("RPTCOV ALIGNED"): 10^6 records of 4
traits on 200 animals give 20,000 observations per animal. RESIDUAL "diag"
(the default) makes the residuals independent between the traits (a
diagonal residual matrix), "corr" correlated 0.3 between the traits of a
record (a residual matrix with covariances).

Usage: gen_memory.py DIR animals records [seed] [traits] [residual]
"""
import os
import random
import sys


def main():
    out = sys.argv[1]
    nanim = int(sys.argv[2])
    nrec = int(sys.argv[3])
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 4711)
    nq = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    corr = (sys.argv[6] if len(sys.argv) > 6 else "diag") == "corr"
    os.makedirs(out, exist_ok=True)
    gens = 4 if nanim < 10000 else 8
    pergen = max(1, nanim // gens)
    window = 20
    # breeding values in the order of the pedigree (parents come first),
    # permanent-environment effects
    va, vpe, ve = 30.0, 10.0, 60.0
    bv = [0.0] * (nanim + 1)
    pe = [rng.gauss(0, vpe ** 0.5) for _ in range(nanim + 1)]
    # further traits: values of their own, correlated 0.5 with the first's
    bvq = [[0.0] * (nanim + 1) for _ in range(nq)]
    peq = [[0.5 ** 0.5 * (p + rng.gauss(0, vpe ** 0.5)) for p in pe] for _ in range(1, nq)]
    with open(os.path.join(out, "ped.dat"), "w") as f:
        lines = []
        for a in range(1, nanim + 1):
            g = min(gens - 1, (a - 1) // pergen)
            s = d = 0
            if g > 0:
                # sires odd, dams even identities of the generation before,
                # within a window around the offspring's place in its own
                p = min(a - 1 - g * pergen, pergen - 1)
                lo = (g - 1) * pergen + 1 + max(0, p - window)
                hi = (g - 1) * pergen + min(pergen, p + window + 1)
                slo, dlo = lo + (1 - lo % 2), lo + lo % 2
                s = slo + 2 * rng.randint(0, (hi - slo) // 2) if rng.random() > 0.05 else 0
                d = dlo + 2 * rng.randint(0, (hi - dlo) // 2) if rng.random() > 0.05 else 0
            known = (s > 0) + (d > 0)
            bv[a] = 0.5 * (bv[s] + bv[d]) + rng.gauss(0, (va * (1 - 0.25 * known)) ** 0.5)
            for t in range(1, nq):
                bvq[t][a] = 0.5 * (bvq[t][s] + bvq[t][d]) + rng.gauss(0, (va * (1 - 0.25 * known)) ** 0.5)
            lines.append(f"{a} {s} {d}\n")
            if len(lines) > 200000:
                f.writelines(lines)
                lines = []
        f.writelines(lines)
    if nq > 1:
        write_traits(out, nanim, nrec, nq, rng, bv, bvq, pe, peq, ve, corr)
        return
    write_data(out, nanim, nrec, lambda a, hy: f"{100 + hy % 7 + bv[a] + pe[a] + rng.gauss(0, ve ** 0.5):.1f}")
    with open(os.path.join(out, "tavrin.par"), "w") as f:
        nhy = ((nanim - 1) // 20 + 1) * 4
        f.write(f"""# One trait, repeated records: herd-year fixed, animal and permanent environment
COMMENT bench: repeatability model for the memory of a run
ANALYSIS UNI
PEDS ped.dat
DATA data.dat
  y
  animal
  pe 1500000
  hy {nhy}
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


def write_data(out, nanim, nrec, values):
    """The records spread evenly over the animals, in the order of their
    identities: the values of the record (values(animal, herd-year)), the
    animal, its permanent environment and the herd-year."""
    with open(os.path.join(out, "data.dat"), "w") as f:
        lines = []
        done = 0
        for a in range(1, nanim + 1):
            n = nrec * a // nanim - done
            done += n
            for r in range(n):
                hy = (a - 1) // 20 * 4 + r % 4 + 1
                lines.append(f"{values(a, hy)} {a} {a} {hy}\n")
            if len(lines) > 200000:
                f.writelines(lines)
                lines = []
        f.writelines(lines)


def write_traits(out, nanim, nrec, nq, rng, bv, bvq, pe, peq, ve, corr):
    """The data and parameter file of nq traits on every record."""
    r = 0.5 ** 0.5
    # residuals correlated rc between the traits of a record: a part common
    # to them all
    rc = 0.3 if corr else 0.0

    def values(a, hy):
        ys = []
        common = rng.gauss(0, 1) if corr else 0.0
        for t in range(nq):
            g = bv[a] if t == 0 else r * (bv[a] + bvq[t][a])
            p = pe[a] if t == 0 else peq[t - 1][a]
            e = rng.gauss(0, ve ** 0.5) if not corr else (ve ** 0.5) * (rc ** 0.5 * common + (1 - rc) ** 0.5 * rng.gauss(0, 1))
            ys.append(f"{100 + 10 * t + hy % 7 + g + p + e:.1f}")
        return " ".join(ys)

    write_data(out, nanim, nrec, values)
    nhy = ((nanim - 1) // 20 + 1) * 4

    def matrix(v, c):
        return "".join("  " + " ".join(str(v if j == i else c) for j in range(i, nq)) + "\n" for i in range(nq))

    traits = "".join(f"  y{t + 1}\n" for t in range(nq))
    models = "".join(f"  TR y{t + 1} {t + 1} -9\n" for t in range(nq))
    with open(os.path.join(out, "tavrin.par"), "w") as f:
        f.write(f"""# {nq} traits on every record, repeated records: herd-year fixed, animal and
# permanent environment, residuals {"correlated" if corr else "independent"} between the traits
COMMENT bench: {nq} traits with repeated records for the memory of a run
ANALYSIS MUV {nq}
PEDS ped.dat
DATA data.dat
{traits}  animal
  pe {nanim}
  hy {nhy}
END
MODEL EQ
  FIX hy
  RAN animal NRM
  RAN pe IDE
{models}END
{f"VAR residual {nq}" + chr(10) + matrix(60.0, 18.0) if corr else
   f"VAR residual {nq} DIAG" + chr(10) + "  " + " ".join(["60.0"] * nq) + chr(10)}VAR animal {nq}
{matrix(30.0, 15.0)}VAR pe {nq}
{matrix(10.0, 5.0)}SPECIAL
  RPTCOV ALIGNED
END
""")
    print(f"animals {nanim}  records {nrec}  traits {nq}  residuals {'correlated' if corr else 'diagonal'}")


if __name__ == "__main__":
    main()
