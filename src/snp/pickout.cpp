// Blocks of the inverse coefficient matrix that belong to the genotyped
// animals (and the genetic groups) of one trait, as dense matrices. The
// sparse inverse is held within the pattern of the factor only: an element
// outside it comes from solves with a copy of the factor kept before the
// inverse was formed, never as 0.
#include <algorithm>
#include <vector>

#include "common/blasthreads.h"
#include "common/densemme.h"
#include "common/extlibs.h"
#include "common/geneticgroups.h"
#include "common/hhinverse.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/s1stepbacksol.h"
#include "common/singlestep.h"
#include "common/sparse.h"
#include "snp/backsolve.h"
#include "snp/snp.h"

namespace tvn {

namespace {

// The factor values kept for the back-solving.
struct kept_factor_t {
  Vec<double> dia, xspars;
  int32_t neq = 0;
  bool held = false;
} kept;

constexpr int64_t solve_panel = 32;

}  // namespace

void keep_backsolve_factor(const factor_t& f, int32_t neq) {
  kept = kept_factor_t{};
  if (!options.s1step_gwas) return;
  alloc_or_stop("keep factor", [&] {
    kept.dia = f.dia;
    kept.xspars = f.xspars;
  });
  kept.neq = neq;
  kept.held = true;
}

void drop_backsolve_factor() { kept = kept_factor_t{}; }

void dense_inverse_block(const Mat<double>& zhz, std::span<const int32_t> eqs, Mat<double>& out) {
  const int64_t k = static_cast<int64_t>(eqs.size());
  out.alloc(k, k);
  out.fill(0.0);
  for (int64_t j = 1; j <= k; ++j) {
    const int32_t b = eqs[j - 1];
    if (b < 1) continue;
    for (int64_t i = j; i <= k; ++i) {
      const int32_t a = eqs[i - 1];
      if (a < 1) continue;
      out(i, j) = out(j, i) = zhz(std::max(a, b), std::min(a, b));
    }
  }
}

void sparse_inverse_block(const factor_t& inv, const Vec<double>* ldia, const Vec<double>* lx, int32_t neq,
                          std::span<const int32_t> eqs, Mat<double>& out) {
  const int64_t k = static_cast<int64_t>(eqs.size());
  out.alloc(k, k);
  out.fill(0.0);
  // position of each equation among eqs (0: not one of them)
  std::vector<int32_t> at(static_cast<size_t>(neq) + 1, 0);
  int64_t live = 0;
  for (int64_t i = 1; i <= k; ++i) {
    const int32_t e = eqs[i - 1];
    if (e < 1) continue;
    if (e > neq) {
      errl(1, ff("Backsolving for SNP effects: equation", e, " beyond the", neq, " equations of the factor"));
      write_errlines(1, 1, true);
    }
    at[e] = static_cast<int32_t>(i);
    ++live;
  }
  int64_t found = 0;
  for (int64_t i = 1; i <= k; ++i) {
    const int32_t c = eqs[i - 1];
    if (c < 1) continue;
    out(i, i) = inv.dia(c);
    int64_t s = inv.ixvec2(c);
    for (int64_t p = inv.ixvec1(c); p < inv.ixvec1(c + 1); ++p, ++s) {
      const int32_t row = inv.ixsub(s);
      if (row > neq) break;
      const int32_t j = at[row];
      if (j == 0) continue;
      out(i, j) = out(j, i) = inv.xspars(p);
      ++found;
    }
  }
  if (found == live * (live - 1) / 2) return;
  if (ldia == nullptr || lx == nullptr) {
    errl(1, ff("Backsolving for SNP effects: the block of the inverse coefficient matrix of the"));
    errl(2, ff("genotyped animals reaches outside the pattern of the factor, and no factor was kept"));
    write_errlines(1, 2, true);
  }
  // the whole block from solves with the factor, panel by panel
  std::vector<int64_t> cols;
  for (int64_t i = 1; i <= k; ++i)
    if (eqs[i - 1] >= 1) cols.push_back(i);
  std::vector<double> x;
  alloc_or_stop("alloc invblock", [&] {
    x.assign(static_cast<size_t>(neq) * static_cast<size_t>(std::min<int64_t>(solve_panel, live)), 0.0);
  });
  for (size_t c0 = 0; c0 < cols.size(); c0 += solve_panel) {
    const size_t nc = std::min<size_t>(solve_panel, cols.size() - c0);
    std::fill(x.begin(), x.end(), 0.0);
    for (size_t c = 0; c < nc; ++c) x[c * neq + static_cast<size_t>(eqs[cols[c0 + c] - 1]) - 1] = 1.0;
    factor_solve(inv, *ldia, *lx, neq, x.data(), static_cast<int64_t>(nc));
    for (size_t c = 0; c < nc; ++c) {
      const int64_t j = cols[c0 + c];
      for (int64_t i : cols) out(i, j) = x[c * neq + static_cast<size_t>(eqs[i - 1]) - 1];
    }
  }
  // one value for both triangles
  for (int64_t j = 1; j <= k; ++j)
    for (int64_t i = j + 1; i <= k; ++i) out(j, i) = out(i, j);
}

namespace {

// Equations of the genotyped animals (then of the groups, with groups) for
// trait t in the ordered system.
std::vector<int32_t> block_equations(int32_t t, bool groups) {
  const int32_t k = s1stepbacksol.krndback;
  const int32_t r = model.krfit(k);
  const int32_t n = singlestep.nanim22;
  std::vector<int32_t> e;
  e.reserve(static_cast<size_t>(n) + (groups ? geneticgroups.nggroups : 0));
  for (int32_t i = 1; i <= n; ++i)
    e.push_back(orders.ieqnew(mudmap.rn_start(k) + (singlestep.jeqkk(i) - 1) * r + t));
  if (groups) {
    const int32_t kg = geneticgroups.krndggrp;
    const int32_t rg = model.krfit(kg);
    for (int32_t g = 1; g <= geneticgroups.nggroups; ++g)
      e.push_back(orders.ieqnew(mudmap.rn_start(kg) + (g - 1) * rg + t));
  }
  return e;
}

void inverse_block(std::span<const int32_t> eqs, Mat<double>& out) {
  if (options.dense_mme) {
    dense_inverse_block(densemme.zhzfull, eqs, out);
  } else {
    const int32_t neq = numbers.nsrow - 1;
    const bool held = kept.held && kept.neq == neq;
    sparse_inverse_block(sparse, held ? &kept.dia : nullptr, held ? &kept.xspars : nullptr, neq, eqs, out);
  }
}

}  // namespace

void pickout_cuu(int32_t itrait) {
  const std::vector<int32_t> e = block_equations(itrait, false);
  inverse_block(e, hhinverse.g22);
}

void pickout_cqq(int32_t itrait) {
  const int32_t n = singlestep.nanim22;
  const int32_t ng = geneticgroups.nggroups;
  if (ng < 1 || n < 1) return;
  const std::vector<int32_t> e = block_equations(itrait, true);
  Mat<double> b;
  alloc_or_stop("allocqq", [&] { inverse_block(e, b); });
  // T = C_ug Q2' (N x N): T(i,j) = sum_g C(g,i) qqq(g,j)
  Mat<double> cgu, cgg, t;
  alloc_or_stop("allocqq", [&] {
    cgu.alloc(ng, n);
    cgg.alloc(ng, ng);
    t.alloc(n, n);
  });
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t g = 1; g <= ng; ++g) cgu(g, i) = b(n + g, i);
  for (int32_t l = 1; l <= ng; ++l)
    for (int32_t g = 1; g <= ng; ++g) cgg(g, l) = b(n + g, n + l);
  const int nn = n, gg = ng;
  const double one = 1.0, zero = 0.0;
  const blas_one_thread one_thread;  // the library's threads would change the products
  dgemm_("T", "N", &nn, &nn, &gg, &one, cgu.data(), &gg, s1stepbacksol.qqq.data(), &gg, &zero, t.data(), &nn, 1, 1);
  Mat<double>& g22 = hhinverse.g22;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) g22(i, j) += t(i, j) + t(j, i);
  // W = Q2 C_gg Q2'
  Mat<double> v;
  alloc_or_stop("allochh", [&] { v.alloc(ng, n); });
  dgemm_("N", "N", &gg, &nn, &gg, &one, cgg.data(), &gg, s1stepbacksol.qqq.data(), &gg, &zero, v.data(), &gg, 1, 1);
  dgemm_("T", "N", &nn, &nn, &gg, &one, s1stepbacksol.qqq.data(), &gg, v.data(), &gg, &zero, t.data(), &nn, 1, 1);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) g22(i, j) += t(i, j);
}

}  // namespace tvn
