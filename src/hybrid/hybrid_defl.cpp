// Subdomain deflation of the hybrid conjugate gradients: the subdomains
// (fixed effects, the other effects, chunks of group equations, of
// non-genotyped animals and of markers, a marker chunk taking its markers
// in every coefficient), CS = K Z by one product a subdomain with the
// indicator modes of the product, SCS = (Z'KZ)^-1, the projection and the
// final correction (shared with the single-step solver, deflation.h); and
// the product's marker-chunk mode, where the indicator reduces M2, M1'A^11M1
// and the covariance inverses to sums over the chunk.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/deflated.h"
#include "common/extlibs.h"
#include "common/fformat.h"
#include "common/geneticgroups.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/singlestep.h"
#include "common/solveits.h"
#include "common/times.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "solvers/deflation.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

namespace tvn {

// ------------------------------------------------------------ the marker-chunk product

namespace {

// The column sums of a q x q matrix S (column-major).
std::vector<double> column_sums(const double* S, int32_t q) {
  // With the same markers chosen in every coefficient, S times the indicator reduces to one sum a
  // coefficient: S = {4, 1, 1, 3} with q = 2 gives {5, 4}.
  std::vector<double> c(static_cast<size_t>(q), 0.0);
  for (int32_t t = 0; t < q; ++t)
    for (int32_t u = 0; u < q; ++u) c[static_cast<size_t>(t)] += S[u + static_cast<size_t>(t) * q];
  return c;
}

}  // namespace

// Adds K times the indicator of markers k1 to k2 to y, without needing that vector as input. Every
// term is accumulated, so y must hold zeros or a partial result on entry.
void s5mult_chunk(const hybrid_eqs_t& E, int32_t k1, int32_t k2, int32_t nbv, double* y) {
  const int32_t q = E.q, n1 = E.n1, n2 = E.n2, m = E.m;
  // k1 and k2 are 1-based and inclusive. An empty chunk, or one reaching outside 1 to m, leaves y
  // untouched.
  if (n2 < 1 || m < 1 || k1 < 1 || k2 > m || k1 > k2) return;
  // The work vectors hold one block of n2 rows a coefficient, so nb must be at least q * n2 for
  // the copies further down.
  const int64_t nb = nbv - E.k;
  // U = M2 XM: the sums of the chunk's columns of M2, the same in every
  // coefficient
  std::vector<double> u3, r3;
  alloc_or_stop("alloc r3vec", [&] {
    u3.assign(static_cast<size_t>(nb), 0.0);
    r3.assign(static_cast<size_t>(nb), 0.0);
  });
  const double* m2 = E.m2;
#pragma omp parallel for schedule(static)
  for (int32_t i = 0; i < n2; ++i) {
    double s = 0;
    for (int32_t j = k1; j <= k2; ++j) s += m2[i + static_cast<size_t>(j - 1) * n2];
    u3[static_cast<size_t>(i)] = s;
  }
  // The sum over the chunk does not depend on the coefficient, so the M2 columns are read for one
  // block only and the other q - 1 blocks are copies.
  for (int32_t t = 1; t < q; ++t) std::copy(u3.begin(), u3.begin() + n2, u3.begin() + static_cast<int64_t>(t) * n2);
  // R = Z33 U first, then the rows of block 1 from U
  if (E.z33.rows > 0) E.p33.mult(E.z33, 1.0, u3.data(), nb, 1, 0.0, r3.data(), nb);
  if (E.z13.rows > 0 && E.k0 > 0) csr_mult(E.z31, 1.0, u3.data(), nb, 1, 1.0, y, E.k0);
  double* ym = y + E.k;
  // the prior of the chunk's marker effects: XM SA
  const std::vector<double> sa = column_sums(E.sa, q), sg = column_sums(E.sg, q);
  // The prior links a marker only with itself across coefficients, so only rows k1 to k2 of each
  // coefficient's block receive a term.
  for (int32_t t = 0; t < q; ++t)
    for (int32_t j = k1; j <= k2; ++j) ym[static_cast<size_t>(t) * m + j - 1] += sa[static_cast<size_t>(t)];
  // M1' A^11 M1 XM SG: the sums of the chunk's columns of its lower triangle
  if (E.m4) {
    std::vector<double> qv(static_cast<size_t>(m));
    const double* m4 = E.m4;
#pragma omp parallel for schedule(static)
    for (int32_t j = 0; j < m; ++j) {
      double s = 0;
      // Only the lower triangle is read, so elements above the diagonal come from their mirror
      // place. With m = 5 and chunk 2 to 3, row j = 1 takes m4[6] on the diagonal and, for c = 2,
      // m4[7] instead of m4[11].
      for (int32_t c = k1 - 1; c < k2; ++c)
        s += j >= c ? m4[j + static_cast<size_t>(c) * m] : m4[c + static_cast<size_t>(j) * m];
      qv[static_cast<size_t>(j)] = s;
    }
    for (int32_t t = 0; t < q; ++t)
      for (int32_t j = 0; j < m; ++j) ym[static_cast<size_t>(t) * m + j] += sg[static_cast<size_t>(t)] * qv[static_cast<size_t>(j)];
  }
  // the rows of block 2 from U: A^12 U SG
  if (n1 > 0 && E.a12.rows > 0) {
    std::vector<double> qa(static_cast<size_t>(n1));
    // One block of U is enough here too: the product is formed once with the first n2 entries and
    // then scaled by sg for each coefficient.
    csr_mult(E.a12, 1.0, u3.data(), n2, 1, 0.0, qa.data(), n1);
    double* y2 = y + E.k0;
    for (int32_t t = 0; t < q; ++t)
      for (int32_t i = 0; i < n1; ++i)
        y2[static_cast<size_t>(t) * n1 + i] += sg[static_cast<size_t>(t)] * qa[static_cast<size_t>(i)];
  }
  // YM += M2' R
  const double one = 1.0;
  const int inc = 1;
  const blas_one_thread scope;
  // r3 is read as an n2 by q matrix and ym as m by q, one column a coefficient. Without rows in
  // Z33, r3 is still zero and this step adds nothing. The trailing ones are the hidden lengths of
  // the Fortran character arguments.
  if (q > 1) dgemm_("T", "N", &m, &q, &n2, &one, m2, &n2, r3.data(), &n2, &one, ym, &m, 1, 1);
  else dgemv_("T", &n2, &m, &one, m2, &n2, r3.data(), &inc, &one, ym, &inc, 1);
}

// ------------------------------------------------------------ the subdomains

namespace {

// Both ends are inclusive. A range whose last lies below its first contains no equation, which is
// how an absent class drops out of the tests.
bool in_range(int32_t e, int32_t first, int32_t last) { return e >= first && e <= last; }

// The range and chunk size of a chunk type (3 markers, 4 groups, 5 animals).
void chunk_class(const s5_deflation_t& D, int32_t type, int32_t& first, int32_t& last, int32_t& chunk) {
  // The defaults describe an empty range with chunk size 0, on which set_deflvec returns false.
  // For markers the range counts 1 to m inside one coefficient, whereas for groups and animals it
  // holds equation numbers.
  first = 1;
  last = 0;
  chunk = 0;
  if (type == 3) {
    last = D.m;
    chunk = D.nchunk;
  } else if (type == 4) {
    first = D.kghg1;
    last = D.kghg2;
    chunk = D.nchunk_gg;
  } else if (type == 5) {
    first = D.knrm1;
    last = D.knrm2;
    chunk = D.nchunk_nrm;
  }
}

// Equation e in the other-effects subdomain.
bool is_other(const s5_deflation_t& D, int32_t e) {
  // Groups and animals that are not deflated apart have empty ranges here, so their equations stay
  // in this subdomain.
  return e > D.kkfix && e <= D.k && !in_range(e, D.kghg1, D.kghg2) && !in_range(e, D.knrm1, D.knrm2);
}

}  // namespace

// Steps through the subdomains of one type: k1 and k2 carry the position between calls, so the
// caller starts with k2 = 0 and repeats until false. Each success raises i by one. A null z gives
// the bounds without writing an indicator.
bool set_deflvec(const s5_deflation_t& D, int32_t type, int32_t& i, int32_t& k1, int32_t& k2, double* z) {
  const auto fill = [&](auto&& member) {
    if (z)
      for (int32_t e = 1; e <= D.n; ++e) z[e - 1] = member(e) ? 1.0 : 0.0;
  };
  if (type == 1 || type == 2) {
    // These two types have at most one subdomain, but nothing records that it was delivered: a
    // repeated call succeeds again, so the caller must stop by itself.
    if (type == 1 ? D.kkfix < 1 : !D.other) return false;
    if (type == 1) fill([&](int32_t e) { return e <= D.kkfix; });
    else fill([&](int32_t e) { return is_other(D, e); });
    // For the other effects this is only the enclosing span; groups or animals deflated apart
    // leave gaps in it that is_other takes out.
    k1 = type == 1 ? 1 : D.kkfix + 1;
    k2 = type == 1 ? D.kkfix : D.k;
    ++i;
    return true;
  }
  int32_t first = 0, last = 0, chunk = 0;
  chunk_class(D, type, first, last, chunk);
  // The next chunk starts after the previous one, or at the start of the class on the first call.
  // Ten markers in chunks of 4 give 1-4, 5-8 and 9-10; then f = 11 is past the end and the walk
  // stops.
  const int32_t f = std::max(k2 + 1, first);
  if (chunk < 1 || f > last) return false;
  k1 = f;
  k2 = std::min(f + chunk - 1, last);
  if (type == 3) {
    const int32_t a = k1, b = k2;
    // The remainder maps an equation to its marker whatever its coefficient: with k = 100 and m =
    // 10, equations 103 and 113 both give marker 3. The lower limit of 1 keeps the divisor from
    // being zero.
    fill([&](int32_t e) { return e > D.k && in_range((e - D.k - 1) % std::max(D.m, 1) + 1, a, b); });
  } else {
    const int32_t a = k1, b = k2;
    fill([&](int32_t e) { return in_range(e, a, b); });
  }
  ++i;
  return true;
}

void s5deflate_layout(s5_deflation_t& D) {
  D.sub.clear();
  // dom gives for each equation the 0-based position of its subdomain in D.sub, with -1 for an
  // equation in none. The same position plus one is the column of CS, so the order of D.sub must
  // not change afterwards.
  alloc_or_stop("alloc tvec", [&] { D.dom.assign(static_cast<size_t>(std::max(D.n, 0)), -1); });
  int32_t i = 0;
  // the subdomains in the order of their columns: fixed, other, group
  // chunks, animal chunks, marker chunks
  for (const int32_t type : {1, 2, 4, 5, 3}) {
    // Resetting k2 restarts the walk for each type; a value left from the previous type would skip
    // chunks.
    int32_t k1 = 0, k2 = 0;
    while (set_deflvec(D, type, i, k1, k2, nullptr)) {
      D.sub.push_back({type, k1, k2});
      // set_deflvec would return the fixed or other subdomain without end, so the loop is left
      // after the first.
      if (type == 1 || type == 2) break;
    }
  }
  for (size_t j = 0; j < D.sub.size(); ++j) {
    const s5_subdomain_t& c = D.sub[j];
    const auto set = [&](int32_t e) { D.dom[static_cast<size_t>(e - 1)] = static_cast<int32_t>(j); };
    if (c.type == 1)
      for (int32_t e = 1; e <= D.kkfix; ++e) set(e);
    else if (c.type == 2)
      for (int32_t e = D.kkfix + 1; e <= D.k; ++e) {
        if (is_other(D, e)) set(e);
      }
    else if (c.type == 3)
      for (int32_t t = 0; t < D.q; ++t)
        for (int32_t s = c.k1; s <= c.k2; ++s) set(D.k + t * D.m + s);
    else
      for (int32_t e = c.k1; e <= c.k2; ++e) set(e);
  }
}

// ------------------------------------------------------------ the coarse matrices

void deflate_setscs(const hybrid_eqs_t& E, int32_t nbv, s5_deflation_t& D) {
  deflated_t& df = *D.coarse;
  const int32_t n = D.n, s = static_cast<int32_t>(D.sub.size());
  df.nsubdom = s;
  // At least one row and column are allocated, so that a run without subdomains still has valid,
  // zero matrices when the function returns early.
  alloc_reported("S5-SCS", s, s, [&] { df.scs.alloc(std::max(s, 1), std::max(s, 1)); });
  alloc_reported("S5-CS", n, s, [&] { df.cs.alloc(std::max(n, 1), std::max(s, 1)); });
  df.cs.fill(0.0);
  df.scs.fill(0.0);
  if (s < 1) return;
  // the other effects by the product of which 2 unless classes of them are
  // deflated apart (its indicator then has gaps)
  const bool apart = D.kghg2 >= D.kghg1 || D.knrm2 >= D.knrm1;
  std::vector<double> z;
  alloc_or_stop("alloc tvec", [&] { z.assign(static_cast<size_t>(n), 0.0); });
  int32_t nmark = 0;
  for (int32_t c = 0; c < s; ++c) {
    const s5_subdomain_t& d = D.sub[static_cast<size_t>(c)];
    double* col = &df.cs(1, c + 1);
    // A marker chunk passes its bounds instead of a vector, which avoids reading all marker
    // columns for a vector that is mostly zero. Its column of CS is already zero from the fill
    // above.
    if (d.type == 3) {
      s5mult_zhz_t(E, 3, d.k1, d.k2, nbv, nullptr, col);
      if (++nmark % 500 == 0) screen() << ff("at CS", c + 1, s) << '\n';
      continue;
    }
    for (int32_t e = 0; e < n; ++e) z[static_cast<size_t>(e)] = D.dom[static_cast<size_t>(e)] == c ? 1.0 : 0.0;
    // Code 1 restricts the product to the fixed effects and 2 to the other effects. Code 0 is the
    // general product, needed when the indicator is no longer one unbroken range.
    const int32_t which = d.type == 1 ? 1 : (d.type == 2 && !apart ? 2 : 0);
    s5mult_zhz_t(E, which, 0, 0, nbv, z.data(), col);
  }
  z.clear();
  // Z'KZ is built from the finished columns of CS, so this must follow the loop, and the inversion
  // must follow this.
  defl_coarse(D.dom, df, 500, [&](int32_t done) {
    if (done % 500 == 0) screen() << ff("at SCS", done) << '\n';
  });
  std::string_view routine;
  if (const int info = defl_invert(df, routine); info != 0)
    lapack_rank(info, 11, "Deflate SCS", static_cast<int>(routine.size()), routine, false);
}

s5_deflation_t& s5deflate_prep(const hybrid_eqs_t& E, int32_t nbv) {
  // The single static instance keeps the returned reference valid after the call, but a second
  // call overwrites what earlier callers still hold.
  static s5_deflation_t D;
  auto& df = deflated;
  const auto& gg = geneticgroups;
  const auto& ss = singlestep;
  const int32_t K = mems.kkmark, km = ss.krndmark;
  if (df.deflate_nrm) {
    df.kknrm = model.krfit(km) * ss.nanim11;
    df.knrm1 = mudmap.rn_start(km) + 1;
    df.knrm2 = K;
    if (df.kknrm < 1) df.deflate_nrm = false;
  }
  // The lower limit of 0 and the inclusive count agree with the range 0 to -1 that s5_groups_start
  // sets for a model without groups: -1 - 0 + 1 = 0.
  const int32_t kkgrps = gg.gengroups ? std::max(gg.kghg2 - gg.kghg1 + 1, 0) : 0;
  if (df.deflate_gg && kkgrps < 1) df.deflate_gg = false;
  // A chunk size of -9 means the whole class in one chunk. It is replaced before the sizes are
  // copied to D, because chunk_class takes a size below 1 as no subdomain.
  if (df.nchunk == -9) df.nchunk = mems.nsnp;
  if (df.nchunk_gg == -9) df.nchunk_gg = kkgrps;
  if (df.nchunk_nrm == -9) df.nchunk_nrm = df.kknrm;
  // rn_start is the number of equations before a random effect, so its minimum is the end of the
  // fixed effects. Without random effects all nbv equations count as fixed.
  int32_t kkfix = nbv;
  for (int32_t k = 1; k <= numbers.krand; ++k) kkfix = std::min(kkfix, mudmap.rn_start(k));
  mems.kkfix = kkfix;
  df.nother = 0;
  for (int32_t k = 1; k <= numbers.krand; ++k)
    if (k != km && !(df.deflate_gg && k == gg.krndggrp)) ++df.nother;
  // Animals without genotypes join the other effects unless they have chunks of their own.
  if (ss.nanim11 > 0 && !df.deflate_nrm) ++df.nother;
  if (mems.nsnp < 1 || ss.nanim22 < 1) {
    errl(1, " DEFLATE: no marker effects or no genotypes");
    write_errlines(1, 1, true);
  }
  // A full reset is needed because the group and animal ranges below are set only when their flags
  // are on; old ranges would otherwise survive.
  D = s5_deflation_t{};
  D.n = E.n;
  D.k = E.k;
  D.m = E.m;
  D.q = E.q;
  D.kkfix = kkfix;
  if (df.deflate_gg) {
    D.kghg1 = gg.kghg1;
    D.kghg2 = gg.kghg2;
  }
  if (df.deflate_nrm) {
    D.knrm1 = df.knrm1;
    D.knrm2 = df.knrm2;
  }
  D.nchunk = df.nchunk;
  D.nchunk_gg = df.nchunk_gg;
  D.nchunk_nrm = df.nchunk_nrm;
  D.other = df.nother > 0;
  // D only points to the shared coarse matrices and does not own them.
  D.coarse = &df;
  // The layout comes first: deflate_setscs takes the columns from D.sub and the indicators from
  // D.dom.
  s5deflate_layout(D);
  screen() << ff("neqnew  =", nbv) << '\n'
           << ff("kkmark  =", K) << '\n'
           << ff("neqmark =", E.n) << '\n'
           << ff("nsnp    =", mems.nsnp, df.deflate, df.nchunk) << '\n'
           << ff("mrkfit  =", E.q) << '\n'
           << ff("ghg     =", kkgrps, df.deflate_gg, df.nchunk_gg) << '\n';
  deflate_setscs(E, nbv, D);
  return D;
}

// ------------------------------------------------------------ projection and correction

void mult_deflpsi(const s5_deflation_t& D, const double* x, double* y) { defl_project(D.dom, *D.coarse, x, y); }

void mult_deflsp(const s5_deflation_t& D, const double* x, double* v) {
  defl_restrict(D.dom, D.coarse->nsubdom, x, v);
}

void mult_deflsn(const s5_deflation_t& D, const double* v, double* y) { defl_expand(D.dom, v, y); }

// Works with the coarse matrices, so it must be called before s5step_defl_lines clears them.
void trans_deflsol(const s5_deflation_t& D, const double* b, double* x) { defl_correct(D.dom, *D.coarse, b, x); }

// ------------------------------------------------------------ the run's deflation

namespace {

double since_start() {
  return static_cast<double>(clock_count() - static_cast<int64_t>(times.tt0[2])) / static_cast<double>(times.rate);
}

}  // namespace

// Returns null when deflation is off; otherwise the pointer refers to the static object of
// s5deflate_prep and must not be deleted.
const s5_deflation_t* s5step_deflate(const hybrid_eqs_t& E, int32_t nbv) {
  if (!deflated.deflate) return nullptr;
  tvntimes(3, 0, 1, "x");
  const double w0 = since_start();
  errl(1, fformat("(a,2x,'sys-time',f18.1)", {"Begin deflate-prep", w0}));
  write_errlines(1, 1, false);
  const s5_deflation_t& D = s5deflate_prep(E, nbv);
  tvntimes(3, 0, 1, "x");
  const double w1 = since_start();
  mems.t_s5[3] = w1 - w0;
  errl(1, fformat("(a,2x,'sys-time',3f18.1)", {"End deflate-prep", w1, w1 - w0, (w1 - w0) / 60}));
  write_errlines(1, 1, false);
  return &D;
}

void s5defl_summary(std::vector<std::string>& L) {
  const auto& df = deflated;
  if (!df.deflate) return;
  const auto flag = [](std::string_view l, bool b, int32_t c) { return std::string(l) + (b ? "T" : "F") + ff(c); };
  L.push_back(flag("Deflation of SNPs (T/F, Chunk size)        = ", df.deflate, df.nchunk));
  L.push_back(flag("Deflation of GGs (T/F, Chunk size)         = ", df.deflate_gg, df.nchunk_gg));
  L.push_back(flag("Deflation of BVs (T/F, Chunk size)         = ", df.deflate_nrm, df.nchunk_nrm));
  // The sizes are computed in double because the product can exceed 32 bits: 5000 subdomains by
  // 1000000 equations are 5e9 elements, or 37.25 GB at 8 bytes each.
  const double s = df.nsubdom, cs = s * mems.neqmark;
  const auto gb = [](double e) { return e * 8.0 / 1073741824.0; };
  L.push_back(fformat("(1x,a,t52,'=',(t53,5i13))", {"... No. of deflation subdomains            = ", int64_t{df.nsubdom}}));
  L.push_back(fformat("(1x,a,t52,'=',g13.6,f8.2,a)", {"... size of matrix CS                      = ", cs, gb(cs), " GB"}));
  L.push_back(fformat("(1x,a,t52,'=',g13.6,f8.2,a)", {"... size of matrix SCS                     = ", s * s, gb(s * s), " GB"}));
}

void s5step_defl_lines() {
  auto& df = deflated;
  if (!df.deflate) return;
  const auto& mm = mems;
  // CS and SCS together: s * neqmark + s * s elements of 8 bytes, factored as s * (s + neqmark).
  const double g1 = static_cast<double>(df.nsubdom) * (static_cast<double>(df.nsubdom) + mm.neqmark) * 8.0 / 1073741824.0;
  const double g2 = static_cast<double>(singlestep.nanim22) * std::max(mm.nsnp, 0) * 8.0 / 1073741824.0;
  tvntimes(3, 0, 1, "x");
  mems.t_s5[5] = times.wtim;
  // The order must match both formats below: five integers, three times and two sizes. t_s5[5] is
  // therefore set before the list is built.
  const std::vector<FArg> v = {int64_t{df.nchunk}, int64_t{df.nchunk_gg}, int64_t{df.nchunk_nrm},
                               int64_t{df.nsubdom}, int64_t{solveits.iter}, mm.t_s5[5], mm.t_s5[4], mm.t_s5[3], g1, g2};
  append_text_file("DEFL.dat", fformat("(2i5,3i6,3f10.1,2f8.2)", v) + "\n");
  append_text_file("DEFL.tex", fformat("(i5,2('&',i5),2('&',i6),3('&',f10.1),2('&',f8.2))", v) + "\\\\\n");
  // the coarse matrices are not needed any more
  df.cs.clear();
  df.scs.clear();
}

}  // namespace tvn
