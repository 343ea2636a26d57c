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
one record of each of two traits in that model. In these three the records
carry no genetic variance; "singlebv" and "twobv" are "single" and "two" with
breeding values and residuals drawn with the (co)variances of their parameter
files, so a REML converges to them (the same pedigree; the breeding values from
a random stream of their own).

With the model "herds" the population is structured as breeding populations
are: herds of HERDSIZE animals a generation (seventh argument, default 100),
every animal born in the herd of its dam (a female of its herd from the two
previous generations) and recorded there. Sires are AI sires in four of five
matings: a pool of "sires per generation" males of the previous generation
across all herds, of which each herd uses AISIRES a generation (eighth
argument, default 8); the rest are the herd's own bulls (two males of the
herd of the previous generation) or unknown. Each animal with records has
two records (repeated records) in two successive years in its herd; fixed
herd-year-season (about eight levels per herd and generation) and sex,
random animal (NRM) and permanent environment (IDE). Breeding values,
permanent environment, contemporary group effects and residuals are drawn
with the variances of the parameter file (30, 10, 60), so a REML converges
to them. Only the sires link herds, so the equations fill in as real data
do: 5*10^6 animals with records give about 10^7 equations.

Usage: gen_setup.py DIR [animals] [recanim] [seed] [sires per generation]
                    [rep2|single|singlebv|two|twobv|herds] [herdsize] [aisires]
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
    if kind not in ("rep2", "single", "singlebv", "two", "twobv", "herds"):
        sys.exit("model must be rep2, single, singlebv, two, twobv or herds")
    gens = 10
    rng = random.Random(seed)
    os.makedirs(out, exist_ok=True)
    if kind == "herds":
        herdsize = int(sys.argv[7]) if len(sys.argv) > 7 else 100
        aisires = int(sys.argv[8]) if len(sys.argv) > 8 else 8
        write_herds(out, rng, nanim, nrecan, gens, nsires, herdsize, aisires)
        return
    pergen = nanim // gens
    sex = [0] * (nanim + 1)
    parents = [(0, 0)] * (nanim + 1)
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
                parents[ident] = (s, d)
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
    if kind == "singlebv":
        write_single_bv(out, random.Random(seed + 1), first, nanim, sex, parents)
        print(f"animals {nanim}  animals with records {nrecan}  records {nrecan}")
        return
    if kind == "twobv":
        write_two_bv(out, random.Random(seed + 1), first, nanim, sex, parents)
        print(f"animals {nanim}  animals with records {nrecan}  records per trait {nrecan}")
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
    write_single_par(out, "single-trait animal model", 2000, 60.0, 30.0)


def write_single_bv(out, rng, first, nanim, sex, parents):
    """The model of write_single with breeding values and residuals drawn
    with the variances of its parameter file (animal 30, residual 60)."""
    va, ve = 30.0, 60.0
    bv = [0.0] * (nanim + 1)
    for a in range(1, nanim + 1):
        s, d = parents[a]
        known = (s > 0) + (d > 0)
        bv[a] = 0.5 * (bv[s] + bv[d]) + rng.gauss(0.0, (va * (1.0 - 0.25 * known)) ** 0.5)

    def rows():
        for a in range(first, nanim + 1):
            herd = 1 + (a * 7919) % 2000
            y = bv[a] + rng.gauss(0.0, ve ** 0.5) + 100 + 0.01 * herd
            yield f"{y:.2f} {a} {herd} {sex[a]}\n"

    write_lines(os.path.join(out, "data.dat"), rows())
    write_single_par(out, "single-trait animal model, breeding values", 2000, ve, va)


def write_single_par(out, comment, nherd, vres, vanim):
    """The parameter file of the univariate animal models (herd and sex
    fixed, animal NRM) with the starting variances vres and vanim."""
    with open(os.path.join(out, "tavrin.par"), "w") as f:
        f.write(f"""# One trait, one record per animal: herd and sex fixed, animal NRM
COMMENT bench: {comment}
ANALYSIS UNI
PEDS ped.dat
DATA data.dat
  y
  animal
  herd {nherd}
  sex 2
END
MODEL
  FIX herd
  FIX sex
  RAN animal NRM
  TR y
END
VAR residual 1
  {vres}
VAR animal 1
  {vanim}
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
    write_two_par(out)


def write_two_par(out):
    """The parameter file of the two-trait models."""
    columns = "".join(f"  TR{t} {c}\n" for t in (1, 2) for c in ("trait", f"y{t}", "animal", "herd 2000", "sex 2"))
    with open(os.path.join(out, "tavrin.par"), "w") as f:
        f.write("# Two traits, one record each per animal: herd and sex fixed, animal NRM\n"
                "COMMENT bench: two-trait animal model\nANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n"
                + columns +
                "END\nMODEL\n  FIX herd\n  FIX sex\n  RAN animal NRM\n  TR y1 1 -9\n  TR y2 2 -9\nEND\n"
                "VAR residual 2\n  60.0  5.0\n  20.0\nVAR animal 2\n  30.0 4.0\n  10.0\n")


def write_two_bv(out, rng, first, nanim, sex, parents):
    """The model of write_two with breeding values and residuals of the two
    traits drawn with the covariance matrices of its parameter file."""
    ga, re = ((30.0, 4.0), (4.0, 10.0)), ((60.0, 5.0), (5.0, 20.0))

    def chol(v):
        l11 = v[0][0] ** 0.5
        l21 = v[1][0] / l11
        return l11, l21, (v[1][1] - l21 * l21) ** 0.5

    def draw(lw, scale):
        z1, z2 = rng.gauss(0.0, 1.0), rng.gauss(0.0, 1.0)
        return scale * lw[0] * z1, scale * (lw[1] * z1 + lw[2] * z2)

    lg, lr = chol(ga), chol(re)
    bv = [(0.0, 0.0)] * (nanim + 1)
    for a in range(1, nanim + 1):
        s, d = parents[a]
        known = (s > 0) + (d > 0)
        m1, m2 = draw(lg, (1.0 - 0.25 * known) ** 0.5)
        bv[a] = (0.5 * (bv[s][0] + bv[d][0]) + m1, 0.5 * (bv[s][1] + bv[d][1]) + m2)

    def rows():
        for a in range(first, nanim + 1):
            herd = 1 + (a * 7919) % 2000
            e1, e2 = draw(lr, 1.0)
            yield f"1 {bv[a][0] + e1 + 100 + 0.01 * herd:.2f} {a} {herd} {sex[a]}\n"
            yield f"2 {bv[a][1] + e2 + 40 + 0.005 * herd:.2f} {a} {herd} {sex[a]}\n"

    write_lines(os.path.join(out, "data.dat"), rows())
    write_two_par(out)


def write_herds(out, rng, nanim, nrecan, gens, nsires, herdsize, aisires):
    """The herd-structured population of the model "herds": pedigree, two
    records per animal in its herd, parameter file."""
    va, vpe, ve, vhys = 30.0, 10.0, 60.0, 100.0
    pergen = nanim // gens
    nherd = max(1, pergen // herdsize)
    first = nanim - nrecan + 1
    gauss = rng.gauss
    rand = rng.random
    sex = bytearray(nanim + 1)
    bv = [0.0] * (nanim + 1)
    herd_of = [0] * (nanim + 1)
    gen_of = bytearray(nanim + 1)
    # females of the last two generations and males of the last one, by herd
    fem_prev = [[] for _ in range(nherd)]
    fem_prev2 = [[] for _ in range(nherd)]
    males_prev = [[] for _ in range(nherd)]
    ident = 0
    with open(os.path.join(out, "ped.dat"), "w") as f:
        block = []
        for g in range(gens):
            n = pergen if g < gens - 1 else nanim - ident
            # the AI pool: males of the previous generation from all herds;
            # each herd uses a few of them, and keeps two bulls of its own
            allmales = [a for ms in males_prev for a in ms]
            pool = rng.sample(allmales, min(len(allmales), nsires)) if allmales else []
            herd_ai = [rng.sample(pool, min(len(pool), aisires)) if pool else [] for _ in range(nherd)]
            herd_bulls = [rng.sample(ms, min(len(ms), 2)) if ms else [] for ms in males_prev]
            dams = [fem_prev[h] + fem_prev2[h] for h in range(nherd)]
            fem_new = [[] for _ in range(nherd)]
            males_new = [[] for _ in range(nherd)]
            for k in range(n):
                ident += 1
                h = k % nherd
                s = d = 0
                if g > 0:
                    u = rand()
                    if u < 0.8 and herd_ai[h]:
                        s = herd_ai[h][int(rand() * len(herd_ai[h]))]
                    elif u < 0.95 and herd_bulls[h]:
                        s = herd_bulls[h][int(rand() * len(herd_bulls[h]))]
                    if rand() >= 0.05 and dams[h]:
                        d = dams[h][int(rand() * len(dams[h]))]
                known = (s > 0) + (d > 0)
                bv[ident] = 0.5 * (bv[s] + bv[d]) + gauss(0.0, (va * (1.0 - 0.25 * known)) ** 0.5)
                male = rand() < 0.5
                sex[ident] = 1 if male else 2
                herd_of[ident] = h
                gen_of[ident] = g
                (males_new if male else fem_new)[h].append(ident)
                block.append(f"{ident} {s} {d}\n")
            f.writelines(block)
            block = []
            fem_prev2, fem_prev, males_prev = fem_prev, fem_new, males_new
    # contemporary groups: herd, year (two a generation), season
    hys_code = {}
    hys_eff = []

    def rows():
        for a in range(first, nanim + 1):
            h, g = herd_of[a], gen_of[a]
            y0 = 2 * g + 1 + (rand() < 0.5)
            pe = gauss(0.0, vpe ** 0.5)
            for r in (0, 1):
                key = (h, y0 + r, 1 + int(rand() * 4))
                c = hys_code.get(key)
                if c is None:
                    c = hys_code[key] = len(hys_code) + 1
                    hys_eff.append(gauss(0.0, vhys ** 0.5))
                y = 100.0 + 5.0 * (sex[a] == 1) + hys_eff[c - 1] + bv[a] + pe + gauss(0.0, ve ** 0.5)
                yield f"{y:.2f} {a} {a} {c} {sex[a]}\n"

    write_lines(os.path.join(out, "data.dat"), rows())
    nhys = len(hys_code)
    neq = nanim + nrecan + nhys + 2
    # the compiled limits raised where the population passes them
    limits = "".join(f"OVERRIDE {name} {2 * v}\n" for name, v, lim in
                     (("MAXANI", nanim, 1499999), ("MAXEQN", neq, 8999999)) if v > lim)
    with open(os.path.join(out, "tavrin.par"), "w") as f:
        f.write(f"""# One trait, two records per animal in its herd: herd-year-season and sex
# fixed, animal (NRM) and permanent environment (IDE) random
COMMENT bench: herd-structured repeatability animal model
{limits}ANALYSIS UNI
PEDS ped.dat
DATA data.dat
  y
  animal
  pe {nrecan}
  hys {nhys}
  sex 2
END
MODEL
  FIX hys
  FIX sex
  RAN animal NRM
  RAN pe IDE
  TR y
END
VAR residual 1
  {ve}
VAR animal 1
  {va}
VAR pe 1
  {vpe}
""")
    print(f"animals {nanim}  herds {nherd}  animals with records {nrecan}  records {2 * nrecan}  "
          f"herd-year-seasons {nhys}  equations about {neq}")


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
