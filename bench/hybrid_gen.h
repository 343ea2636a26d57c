// The generated set-up of the hybrid marker benchmarks: a pedigree of n
// animals over ngen generations with its NRM inverse, ngeno genotyped
// animals among the last three generations, M2 of m markers (0/1/2 counts,
// centred per marker, scaled by 1/sqrt(m)) and the NRM inverse split into
// the blocks of the non-genotyped and genotyped animals. The records of the
// analysis are reset first; rng draws the genotyped animals, then the
// counts.
#pragma once

#include <cmath>
#include <random>

#include "common/mems.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "pedigree_gen.h"
#include "relinv/relinv.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"

namespace tvn::bench {

inline void generate_hybrid(int n, int ngen, double sire_share, int ngeno, int m, std::mt19937& rng) {
  reset_records();
  const generated_pedigree ped = generate_pedigree(n, ngen, 20240601u + n, sire_share);
  load_records(ped);
  gen_inverses();
  pick_genotyped(ped, n, ngen, ngeno, rng);
  const int32_t n2 = singlestep.nanim22;
  mems.nsnp = m;
  mems.xmm2.alloc(n2, m);
  std::uniform_int_distribution<int> g(0, 2);
  const double f = 1.0 / std::sqrt(static_cast<double>(m));
  for (int32_t j = 1; j <= m; ++j) {
    double s = 0;
    for (int32_t i = 1; i <= n2; ++i) s += mems.xmm2(i, j) = g(rng);
    for (int32_t i = 1; i <= n2; ++i) mems.xmm2(i, j) = (mems.xmm2(i, j) - s / n2) * f;
  }
  singlestep.krndgin = 1;
  singlestep.krndpoly = -1;
  split_nrm(1, -1, false);
}

}  // namespace tvn::bench
