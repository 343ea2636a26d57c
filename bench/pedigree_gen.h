// Generated pedigrees of the benchmarks, and the records of one "NRM"
// effect on them as the pedigree stage leaves them.
//
// Generations are discrete; parents are drawn from the generation before
// (now and then from two before), with full-sib and parent-offspring matings
// and unknown parents mixed in. Sires come from a share of the males of each
// generation (all of them by default), as in breeding programmes where few
// sires have many offspring.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "common/levels.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "genomic/genomic.h"
#include "relinv/relinv.h"

namespace tvn::bench {

struct generated_pedigree {
  std::vector<int32_t> sire, dam, sex;  // (n+1): parents of animal i, 0 unknown
  int32_t per = 0;                      // animals per generation
};

inline generated_pedigree generate_pedigree(int n, int ngen, unsigned seed, double sire_share = 1.0) {
  generated_pedigree p;
  const int per = p.per = n / ngen;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int32_t>&sire = p.sire, &dam = p.dam, &sex = p.sex;
  sire.assign(n + 1, 0);
  dam.assign(n + 1, 0);
  sex.assign(n + 1, 0);
  auto gen_lo = [&](int g) { return g * per + 1; };
  auto gen_hi = [&](int g) { return g == ngen - 1 ? n : (g + 1) * per; };
  // the sires of generation g: the first share of its males
  auto draw = [&](int g, int sx) {
    const int lo = gen_lo(g);
    const int hi = sx == 1 ? lo + std::max(2, static_cast<int>(sire_share * (gen_hi(g) - lo + 1))) - 1 : gen_hi(g);
    for (;;) {
      const int a = std::uniform_int_distribution<int>(lo, std::min(hi, gen_hi(g)))(rng);
      if (sex[a] == sx) return a;
    }
  };
  for (int i = 1; i <= n; ++i) {
    sex[i] = 1 + (i % 2);
    const int g = std::min((i - 1) / per, ngen - 1);
    if (g == 0) continue;
    const double r = u(rng);
    const int pg = (g >= 2 && u(rng) < 0.2) ? g - 2 : g - 1;
    if (r < 0.05 && sire[i - 1] > 0 && dam[i - 1] > 0) {  // full sib of the animal before
      sire[i] = sire[i - 1];
      dam[i] = dam[i - 1];
    } else if (r < 0.08) {  // full-sib mating
      const int b = draw(pg, 1);
      int sis = 0;
      for (int t = 0; t < 20 && !sis; ++t) {
        const int c = draw(pg, 2);
        if (sire[c] == sire[b] && dam[c] == dam[b] && sire[b] > 0) sis = c;
      }
      sire[i] = b;
      dam[i] = sis ? sis : draw(pg, 2);
    } else if (r < 0.10 && g >= 2) {  // sire and his daughter
      const int d = draw(g - 1, 2);
      sire[i] = sire[d] > 0 ? sire[d] : draw(pg, 1);
      dam[i] = d;
    } else {
      sire[i] = draw(pg, 1);
      dam[i] = draw(pg, 2);
    }
    if (u(rng) < 0.05) sire[i] = 0;
    if (u(rng) < 0.05) dam[i] = 0;
  }
  return p;
}

// The records of one random effect "animal" with structure "NRM" on p.
inline void load_records(const generated_pedigree& p) {
  const int n = static_cast<int>(p.sire.size()) - 1;
  numbers.krand = 1;
  numbers.nanim = n;
  model.krandom.alloc(1);
  model.kovrnd.alloc(1);
  model.krandom(1) = "animal";
  model.kovrnd(1) = "NRM";
  pedigreelist.iranno.alloc(1);
  pedigreelist.iranno(1) = 1;
  pedigreelist.nannew.alloc(1);
  pedigreelist.nannew(1) = n;
  pedigreelist.idwec.alloc(n, 1);
  pedigreelist.jdwec.alloc(n, 1);
  pedigreelist.kdwec.alloc(n, 1);
  for (int i = 1; i <= n; ++i) {
    pedigreelist.idwec(i, 1) = 100000 + i;
    pedigreelist.jdwec(i, 1) = p.sire[i];
    pedigreelist.kdwec(i, 1) = p.dam[i];
  }
  options.pedigrees = true;
  options.batchrun = true;
  options.terse = true;
  levels.rn_nlev.alloc(1);
  levels.rn_nlev(1) = n;
}

// The run's records set back to their start, then those of one "NRM"
// effect on a pedigree of n animals in ngen generations generated from seed
// (sire_share as for generate_pedigree).
inline generated_pedigree fresh_nrm_records(int n, int ngen, unsigned seed, double sire_share) {
  reset_records();
  generated_pedigree p = generate_pedigree(n, ngen, seed, sire_share);
  load_records(p);
  return p;
}

// Animal types of n animals: ngeno of them genotyped (type 2), drawn from
// the last three of ngen generations with the generator rng, the rest 1;
// then the counts and running numbers within type. The genotyped animals,
// ascending.
inline std::vector<int32_t> pick_genotyped(const generated_pedigree& ped, int n, int ngen, int ngeno, std::mt19937& rng) {
  std::vector<int32_t> cand;
  for (int i = (ngen - 3) * ped.per + 1; i <= n; ++i) cand.push_back(i);
  std::shuffle(cand.begin(), cand.end(), rng);
  cand.resize(std::min<size_t>(static_cast<size_t>(ngeno), cand.size()));
  std::sort(cand.begin(), cand.end());
  singlestep.itvec.alloc(n);
  singlestep.itvec.fill(1);
  for (int32_t a : cand) singlestep.itvec(a) = 2;
  count_genos();
  renumber_genos(0);
  return cand;
}

}  // namespace tvn::bench
