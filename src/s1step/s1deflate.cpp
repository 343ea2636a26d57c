// Subdomain deflation of the single-step PCG: the equations fall into m
// subdomains (the fixed effects, the remaining equations, chunks of group,
// animal-effect or genotyped equations), Z the n x m matrix of their 0/1
// indicators, E = Z'AZ the coarse matrix. The PCG iterates on the system
// projected by P = I - A Z E^-1 Z' and the final correction gives
// x = Z E^-1 Z'b + P'x. Z is never stored: each equation knows its
// subdomain. CS = A Z and SCS = E^-1 are built once.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/deflated.h"
#include "common/eigen.h"
#include "common/extlibs.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "solvers/deflation.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

// The subdomain of every equation, and the subdomains counted after each of
// the five classes (fixed, remaining, groups, animal effect, genotyped).
std::vector<int32_t> dom;
int32_t after_class[5] = {0, 0, 0, 0, 0};

// Chunks of a class of `size` (a count of groups or equations) of `chunk`
// each; -9 one chunk, stored back as the class size.
int32_t chunks(int32_t size, int32_t& chunk) {
  if (chunk == -9) {
    chunk = size;
    return size > 0 ? 1 : 0;
  }
  if (chunk < 1) {
    errl(1, ff("\"S1STEP\": deflation chunk size", chunk, " - must be -9 or a positive count"));
    write_errlines(1, 1, true);
  }
  return (size + chunk - 1) / chunk;
}

void trace_chunk(int32_t kind, int32_t j, int32_t first, int32_t last, int32_t n, int32_t chunk, int32_t k = 0) {
  if (kind == 4) screen() << ff("set", 4, j, first, last, k, n, chunk) << '\n';
  else screen() << ff("set", kind, j, first, last, n, chunk) << '\n';
}

// The subdomains counted after each class, as the expansion reports them.
void stage_lines() {
  static const char* stage[5] = {"1st", "2nd", "3rd", "4th", "5th"};
  for (int k = 0; k < 5; ++k) screen() << ff(stage[k], after_class[k]) << '\n';
}

}  // namespace

const std::vector<int32_t>& s1deflate_domains() { return dom; }

void s1deflate_prep(int32_t n, const s1_store_t& S) {
  auto& df = deflated;
  const auto& gg = geneticgroups;
  const auto& ss = singlestep;
  const int32_t kr = numbers.krand;
  int32_t kkfix = n;
  for (int32_t i = 1; i <= kr; ++i) kkfix = std::min(kkfix, mudmap.rn_start(i));
  mems.kkfix = kkfix;
  int32_t m = kkfix > 0 ? 1 : 0;
  df.nother = 0;
  for (int32_t i = 1; i <= kr; ++i) {
    if (i == gg.krndggrp) df.nother += df.deflate_gg ? 0 : 1;
    else if (i == ss.krndgin) df.nother += df.deflate_nrm ? 0 : 1;
    else ++df.nother;
  }
  if (df.nother > 0) ++m;
  after_class[0] = kkfix > 0 ? 1 : 0;
  after_class[1] = m;
  const int32_t kg = std::max(gg.kghg2 - gg.kghg1 + 1, 0);
  const bool groups = gg.gengroups && df.deflate_gg && kg > 0 && gg.krndggrp >= 1;
  int32_t nt = 0, ng = 0;
  if (groups) {
    nt = std::max(model.krfit(gg.krndggrp), 1);
    ng = kg / nt;
    m += nt * chunks(ng, df.nchunk_gg);
  }
  after_class[2] = m;
  if (df.deflate_nrm) {
    const int32_t kk = numbers.nanim * model.krfit(ss.krndgin);
    df.knrm1 = mudmap.rn_start(ss.krndgin) + 1;
    df.knrm2 = mudmap.rn_start(ss.krndgin) + kk;
    m += chunks(kk, df.nchunk_nrm);
  }
  after_class[3] = m;
  const bool gen = df.deflate_gen && ss.nanim22 > 0;
  if (gen) {
    if (df.deflate_nrm) {
      screen() << ff("deflate_gen & deflate_nrm are incompatible") << '\n';
      stoptavrin();
    }
    df.kgen1 = ss.kkstart + 1;
    df.kgen2 = ss.kkend;
    m += chunks(ss.kkeqns, df.nchunk_gen);
  }
  after_class[4] = m;
  df.nsubdom = m;

  // the subdomain of every equation, in the order of the classes
  alloc_or_stop("alloc tvec", [&] { dom.assign(static_cast<size_t>(n), -1); });
  const auto set = [&](int32_t e, int32_t j) { dom[static_cast<size_t>(e - 1)] = j; };
  for (int32_t e = 1; e <= kkfix; ++e) set(e, 0);
  int32_t j = after_class[1];
  if (groups)
    for (int32_t k = 1; k <= nt; ++k)
      for (int32_t g1 = 1; g1 <= ng; g1 += df.nchunk_gg) {
        const int32_t g2 = std::min(g1 + df.nchunk_gg - 1, ng);
        for (int32_t g = g1; g <= g2; ++g) set(gg.kghg1 - 1 + k + (g - 1) * nt, j);
        trace_chunk(4, ++j, g1, g2, n, df.nchunk_gg, k);
      }
  const auto equation_chunks = [&](int32_t kind, int32_t e1, int32_t e2, int32_t chunk) {
    for (int32_t f = e1; f <= e2; f += chunk) {
      const int32_t l = std::min(f + chunk - 1, e2);
      for (int32_t e = f; e <= l; ++e) set(e, j);
      trace_chunk(kind, ++j, f, l, n, chunk);
    }
  };
  if (df.deflate_nrm) equation_chunks(5, df.knrm1, df.knrm2, df.nchunk_nrm);
  screen() << ff("ebv", j) << '\n';
  if (gen) equation_chunks(6, df.kgen1, df.kgen2, df.nchunk_gen);
  if (df.nother > 0)
    for (int32_t e = kkfix + 1; e <= n; ++e)
      if (dom[static_cast<size_t>(e - 1)] < 0) set(e, after_class[0]);

  errorlines.m1 = {m, m, m};
  alloc_reported("S1-SCS", m, m, [&] { df.scs.alloc(std::max(m, 1), std::max(m, 1)); });
  alloc_reported("S1-CS", n, m, [&] { df.cs.alloc(std::max(n, 1), std::max(m, 1)); });
  df.cs.fill(0.0);
  s1deflate_setscs(n, S);
}

void s1set_deflvec(int32_t j, int32_t n, double* z) {
  for (int32_t e = 0; e < n; ++e) z[e] = dom[static_cast<size_t>(e)] == j - 1 ? 1.0 : 0.0;
}

void s1deflate_setscs(int32_t n, const s1_store_t& S) {
  auto& df = deflated;
  const int32_t m = df.nsubdom;
  df.cs.fill(0.0);
  df.scs.fill(0.0);
  if (m < 1) return;
  // CS = A Z column by column, E = Z' CS
  {
    std::vector<double> z;
    alloc_or_stop("alloc tvec", [&] { z.assign(static_cast<size_t>(n), 0.0); });
    for (int32_t c = 0; c < m; ++c) {
      s1set_deflvec(c + 1, n, z.data());
      s1mult_zhz(n, S, z.data(), &df.cs(1, c + 1));
    }
  }
  defl_coarse(dom, df);
  std::vector<double> half;
  half.reserve(static_cast<size_t>(m) * (m + 1) / 2);
  for (int32_t i = 1; i <= m; ++i)
    for (int32_t c = i; c <= m; ++c) half.push_back(df.scs(i, c));
  std::string_view routine;
  const int info = defl_invert(df, routine);
  if (info == 0) return;
  if (routine == "DPOTRI") {
    lapack_rank(info, 11, "Deflate SCS", 6, routine, false);
    return;
  }
  // E not positive definite: its generalised inverse
  if (m > 65535) {
    errl(1, ff("Routine \"HALF2FULL\": dimension too large for integer*4 adressing"));
    errl(2, ff("    n = ", m, " limit is", 65535));
    write_errlines(1, 2, true);
  }
  std::vector<double> eig(static_cast<size_t>(m));
  double logdet = 0;
  int32_t rank = 0;
  rank = block_inverse(half.data(), m, 0.0, eig.data(), &logdet);
  screen() << ff("SCS", m, "rank", rank, logdet, rank > 0 ? eig[static_cast<size_t>(rank - 1)] : 0.0, "last",
                 eig[static_cast<size_t>(m - 1)])
           << '\n';
  size_t p = 0;
  for (int32_t i = 1; i <= m; ++i)
    for (int32_t c = i; c <= m; ++c) df.scs(i, c) = df.scs(c, i) = half[p++];
}

void s1mult_deflsp(int32_t n, const double* v, double* u) {
  (void)n;
  defl_restrict(dom, deflated.nsubdom, v, u);
}

void s1mult_deflsn(int32_t n, const double* w, double* y) {
  (void)n;
  defl_expand(dom, w, y);
  stage_lines();
}

void s1mult_deflpsi(int32_t n, const double* v, double* w) {
  (void)n;
  defl_project(dom, deflated, v, w);
}

void s1trans_deflsol(int32_t n, const double* b, double* x) {
  (void)n;
  if (deflated.nsubdom < 1) return;
  defl_correct(dom, deflated, b, x);
  stage_lines();
}

}  // namespace tvn
