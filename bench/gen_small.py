#!/usr/bin/env python3
"""Writes the small analyses whose fixed costs bench_small.sh times (fixed seed).

"insteval": a data set shaped as lme4's InstEval (lecture ratings): 73,421
records of 2,972 students rating lectures of 1,128 instructors in 14
departments; fixed effects service (2 levels), the student's age class (4)
and the lecture's age class (6); random student, instructor and department
(IDE each), crossed. Ratings drawn with the variances of lme4's fit of
InstEval (student 0.105, instructor 0.262, department 0.0117, residual
1.385), rounded to the scale 1..5.

"animal": an animal model of 2,100 animals: a pedigree of 300 founders and six
generations of 300 (sires from 30 males, dams from the females of the last two
generations, 5 % of parents unknown), one record on every animal, fixed herd
(25 levels) and sex, random animal (NRM); breeding values and residuals drawn
with the variances of the parameter file (30 and 60).

Usage: gen_small.py DIR insteval|animal [seed]
"""
import os
import random
import sys

from gen_setup import write_single_par


def insteval(out, rng):
    nrec, nstud, ninst, ndept = 73421, 2972, 1128, 14
    sd = {"s": 0.105 ** 0.5, "d": 0.262 ** 0.5, "dept": 0.0117 ** 0.5, "e": 1.385 ** 0.5}
    # departments of uneven size
    w_dept = [rng.uniform(0.3, 2.0) for _ in range(ndept)]
    dept_of = [0] + rng.choices(range(1, ndept + 1), weights=w_dept, k=ninst)
    studage = [0] + [rng.choice((1, 2, 3, 4)) for _ in range(nstud)]
    u_s = [0.0] + [rng.gauss(0, sd["s"]) for _ in range(nstud)]
    u_d = [0.0] + [rng.gauss(0, sd["d"]) for _ in range(ninst)]
    u_dept = [0.0] + [rng.gauss(0, sd["dept"]) for _ in range(ndept)]
    # instructors and students rated unevenly often: weights from a gamma
    w_inst = [rng.gammavariate(0.8, 1.0) for _ in range(ninst)]
    w_stud = [rng.gammavariate(2.0, 1.0) for _ in range(nstud)]
    studs = rng.choices(range(1, nstud + 1), weights=w_stud, k=nrec)
    # a student rates mostly lectures of the department of his studies
    home = [0] + rng.choices(range(1, ndept + 1), weights=w_dept, k=nstud)
    by_dept = [[] for _ in range(ndept + 1)]
    for d in range(1, ninst + 1):
        by_dept[dept_of[d]].append(d)
    insts = [rng.choices(by_dept[home[s]], weights=[w_inst[d - 1] for d in by_dept[home[s]]])[0]
             if rng.random() < 0.7 and by_dept[home[s]] else rng.choices(range(1, ninst + 1), weights=w_inst)[0]
             for s in studs]
    # every student and instructor rated at least once
    insts[:ninst] = range(1, ninst + 1)
    studs[-nstud:] = range(1, nstud + 1)
    rows = []
    for r, (s, d) in enumerate(zip(studs, insts), 1):
        service = 1 + (rng.random() < 0.4)
        lectage = rng.randint(1, 6)
        mu = 3.3 - 0.07 * (service - 1) - 0.05 * (lectage - 1) + 0.04 * (studage[s] - 1)
        y = mu + u_s[s] + u_d[d] + u_dept[dept_of[d]] + rng.gauss(0, sd["e"])
        y = min(5, max(1, round(y)))
        rows.append(f"{y} {r} {s} {d} {dept_of[d]} {service} {studage[s]} {lectage}\n")
    with open(os.path.join(out, "data.dat"), "w") as f:
        f.writelines(rows)
    with open(os.path.join(out, "tavrin.par"), "w") as f:
        f.write(f"""# Lecture ratings shaped as InstEval: three crossed random effects
COMMENT bench: ratings with student, instructor and department random
ANALYSIS UNI
DATA data.dat
  y
  rec
  s {nstud}
  d {ninst}
  dept {ndept}
  service 2
  studage 4
  lectage 6
END
MODEL
  FIX service
  FIX studage
  FIX lectage
  RAN s IDE
  RAN d IDE
  RAN dept IDE
  SUBJ rec
  TR y
END
VAR residual 1
  1.0
VAR s 1
  0.2
VAR d 1
  0.2
VAR dept 1
  0.05
""")
    print(f"records {nrec}  students {nstud}  instructors {ninst}  departments {ndept}")


def animal(out, rng):
    nfound, ngen, pergen, nherd = 300, 6, 300, 25
    va, ve = 30.0, 60.0
    sex, bv, ped = [0], [0.0], []
    males, dams = [], []
    for i in range(1, nfound + 1):
        sex.append(1 + (i % 2 == 0))
        bv.append(rng.gauss(0, va ** 0.5))
        ped.append((i, 0, 0))
        (males if sex[i] == 1 else dams).append(i)
    n = nfound
    for _ in range(ngen):
        sires = rng.sample(males, min(30, len(males)))
        newm, newf = [], []
        for _ in range(pergen):
            n += 1
            s = rng.choice(sires) if rng.random() >= 0.05 else 0
            d = rng.choice(dams) if rng.random() >= 0.05 else 0
            known = (s > 0) + (d > 0)
            bv.append(0.5 * (bv[s] + bv[d]) + rng.gauss(0, (va * (1 - 0.25 * known)) ** 0.5))
            sex.append(1 + (rng.random() < 0.5))
            ped.append((n, s, d))
            (newm if sex[n] == 1 else newf).append(n)
        males = newm
        dams = newf + dams[: len(dams) // 2]
    herd_eff = [0.0] + [rng.gauss(0, 10) for _ in range(nherd)]
    with open(os.path.join(out, "ped.dat"), "w") as f:
        f.writelines(f"{a} {s} {d}\n" for a, s, d in ped)
    with open(os.path.join(out, "data.dat"), "w") as f:
        for a in range(1, n + 1):
            h = rng.randint(1, nherd)
            y = 100 + herd_eff[h] + 3 * (sex[a] == 1) + bv[a] + rng.gauss(0, ve ** 0.5)
            f.write(f"{y:.2f} {a} {h} {sex[a]}\n")
    write_single_par(out, "small animal model", nherd, 50.0, 40.0)
    print(f"animals {n}  records {n}  herds {nherd}")


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("insteval", "animal"):
        sys.exit(__doc__)
    out = sys.argv[1]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20531
    os.makedirs(out, exist_ok=True)
    (insteval if sys.argv[2] == "insteval" else animal)(out, random.Random(seed))


if __name__ == "__main__":
    main()
