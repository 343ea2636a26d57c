// The subtraction Delta = tau G^-1 - omega A22^-1 and the phantom genetic
// groups of the H-inverse: the group rows of the augmented NRM inverse
// (hq = -(A^-1 Q)', qhhq = Q' A^-1 Q), their genomic terms (default, linked
// through Delta; "PHANTOMA", through A22^-1) and the encapsulated
// A22-inverse of "PHANTOMC", the Schur complement of a sparse factor of the
// non-genotyped animals and the groups.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/geneticgroups.h"
#include "common/hhinverse.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/singlestep.h"
#include "common/sparse_chol.h"
#include "common/sparse_rows.h"
#include "common/units.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

bool geno(int32_t t) { return t == 2 || t == 3; }

// Columns of genotyped animals per solve of the encapsulated form: fixed, so
// that the result does not depend on the thread count.
constexpr int64_t caps_block = 256;

// Used where a routine of this file finds the genotyped order above 0 but hhinverse.g22 not
// allocated: the order and apy_form go to the screen before the run ends in the work-in-progress
// report.
[[noreturn]] void g22_missing() {
  screen() << ff("phantom_grrps: g22 not allocated", singlestep.nanim22, hhinverse.apy_form) << '\n';
  tvn_notyet();
}

// One-based compressed rows built from rows of (column, value) entries:
// sorted by column, equal columns summed.
struct csr_build {
  // One-based positions: the entries of zero-based row r stand at start[r] to start[r + 1] - 1, so
  // an empty row has two equal pointers.
  std::vector<int64_t> start;
  std::vector<int32_t> col;
  std::vector<double> val;
  void from(std::vector<std::vector<std::pair<int32_t, double>>>& rows) {
    start.assign(rows.size() + 1, 1);
    col.clear();
    val.clear();
    for (size_t r = 0; r < rows.size(); ++r) {
      auto& e = rows[r];
      std::sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t k = 0; k < e.size(); ++k) {
        // The size test asks whether this row has stored an entry yet; without it a row starting
        // with the column that ended the previous row would be added to that row. Entries (3,
        // 1.0), (1, 2.0), (3, 0.5) become columns 1, 3 with values 2.0, 1.5.
        if (!col.empty() && static_cast<int64_t>(col.size()) >= start[r] && col.back() == e[k].first)
          val.back() += e[k].second;
        else {
          col.push_back(e[k].first);
          val.push_back(e[k].second);
        }
      }
      start[r + 1] = static_cast<int64_t>(col.size()) + 1;
      // The swap gives back the memory of each row once it is copied, so the caller's rows are
      // empty afterwards.
      std::vector<std::pair<int32_t, double>>().swap(e);
    }
  }
  // The view only points into the three vectors: it must not outlive this object or be used after
  // another call of from.
  csr_view view(int32_t rows, int32_t cols) const { return {rows, cols, start.data(), col.data(), val.data()}; }
};

}  // namespace

// Rebuilds both group blocks from nothing, so terms added by an earlier call are lost. On return b
// is 1, with or without groups; phantom_ggrps passes it to dgemm as the factor on qhhq, so that
// its genomic term is added to the pedigree term instead of replacing it.
void calc_qaq(double& b) {
  b = 0;
  geneticgroups_t& gg = geneticgroups;
  const int32_t ng = std::max(gg.nggroups, 0), n = numbers.nanim;
  alloc_reported("HQ", ng, n, [&] {
    gg.hq.clear();
    gg.hq.alloc(ng, n);
  });
  alloc_reported("QHHQ", ng, ng, [&] {
    gg.qhhq.clear();
    gg.qhhq.alloc(ng, ng);
  });
  gg.hq.fill(0.0);
  gg.qhhq.fill(0.0);
  if (ng == 0 || n == 0) {
    b = 1.0;
    return;
  }
  const Mat<double>& q = gg.gprops_all;
  if (!q.allocated() || q.extent(1) < ng || q.extent(2) < n) {
    errl(1, ff("Genetic-group products: no group proportions for the", n, " animals and", ng, " groups"));
    write_errlines(1, 1, true);
  }
  // A value of -99 marks a proportion that was not computed; it would otherwise enter the products
  // as an ordinary number.
  for (int32_t k = 1; k <= n; ++k)
    for (int32_t g = 1; g <= ng; ++g)
      if (q(g, k) == -99.0) {
        errl(1, ff("Genetic-group products: the group proportions of animal", k, " are not computed"));
        write_errlines(1, 1, true);
      }
  if (options.nrm_incore) mems.blas3 = mems.z13secnd = true;
  // one pass over the elements of the lower triangle (in core or the file,
  // count and indices checked): hq(., i) -= a Q(., j), and the mirror
  Mat<double>& hq = gg.hq;
  // The diagonal is applied once, an off-diagonal element to both its animals. With elements (1,1)
  // = 2, (2,1) = -1, (2,2) = 2 and one group of proportion 1 for both animals, hq becomes -1, -1,
  // and the product below gives qhhq = 2.
  for_nrm_elements(1, -1, n, [&](int32_t i, int32_t j, double a) {
    for (int32_t g = 1; g <= ng; ++g) hq(g, i) -= a * q(g, j);
    if (i != j)
      for (int32_t g = 1; g <= ng; ++g) hq(g, j) -= a * q(g, i);
  });
  const int ldq = static_cast<int>(q.extent(1)), ngi = ng, ni = n;
  const double m1 = -1, zero = 0;
  blas_one_thread one;
  // hq already carries the minus sign, so the factor -1 makes qhhq positive. The leading dimension
  // of q is its own row count, which may exceed the number of groups.
  dgemm_("N", "T", &ngi, &ngi, &ni, &m1, q.data(), &ldq, hq.data(), &ngi, &zero, gg.qhhq.data(), &ngi, 1, 1);
  b = 1.0;
}

// Without x the matrix is h.g22, which must already hold Delta, and enters with sign -1; with x it
// is the A22-inverse, to be subtracted from the NRM inverse, so the sign turns to +1. In both
// cases t = f Q2 M is added to the genotyped columns of hq, and t Q2' is subtracted from qhhq.
void phantom_ggrps(const Mat<double>* x) {
  geneticgroups_t& gg = geneticgroups;
  const hhinverse_t& h = hhinverse;
  const int32_t n2 = singlestep.nanim22;
  if (n2 > 0 && !h.g22.allocated()) g22_missing();
  if (gg.ggscale == -9) {
    errl(1, ff("phantom_grrps: UPG instead of Q-matrix not implmented"));
    errl(2, ff("... the group terms need the group proportions: give a scale factor other than 0"));
    write_errlines(1, 2, true);
  }
  double b = 0;
  calc_qaq(b);
  // Without addg2qhq the group rows keep their pedigree part alone.
  if (n2 == 0 || !gg.addg2qhq) return;
  const int32_t ng = gg.nggroups;
  if (ng < 1) return;
  const Vec<int32_t>& jeq = singlestep.jeqkk;
  // q2 holds the proportions in the order of the genotyped running numbers; jeqkk leads from
  // running number i to the animal's column in gprops_all and hq.
  Mat<double> q2(ng, n2), t(ng, n2);
  for (int32_t i = 1; i <= n2; ++i)
    for (int32_t g = 1; g <= ng; ++g) q2(g, i) = gg.gprops_all(g, jeq(i));
  const Mat<double>& m = x ? *x : h.g22;
  const double f = x ? 1.0 : -1.0, zero = 0, m1 = -1;
  {
    blas_one_thread one;
    // Only the lower triangle of m is read, so that triangle must be up to date.
    dsymm_("R", "L", &ng, &n2, &f, m.data(), &n2, q2.data(), &ng, &zero, t.data(), &ng, 1, 1);
    for (int32_t i = 1; i <= n2; ++i)
      for (int32_t g = 1; g <= ng; ++g) gg.hq(g, jeq(i)) += t(g, i);
    dgemm_("N", "T", &ng, &ng, &n2, &m1, t.data(), &ng, q2.data(), &ng, &b, gg.qhhq.data(), &ng, 1, 1);
  }
  if (options.verbose) {
    const int32_t k = std::min(ng, 12);
    for (int32_t i = 1; i <= k; ++i) {
      std::string l = ff(i);
      for (int32_t j = 1; j <= k; ++j) l += fmt_g(gg.qhhq(i, j), 12, 4);
      screen() << l << '\n';
    }
  }
}

// Computes x = A^22 - [A^21 A^2g] M^-1 [A^12; A^g2] in place: A^22 is gathered in x, M is
// factorised, and the correction is subtracted in blocks of columns. hq and qhhq must come from
// calc_qaq without genomic terms. Any earlier content of x is lost.
void a22inv_upgcaps(const Mat<double>& hq, const Mat<double>& qhhq, Mat<double>& x) {
  const singlestep_t& ss = singlestep;
  const int32_t n1 = ss.nanim11, n2 = ss.nanim22, ng = std::max(geneticgroups.nggroups, 0);
  const int32_t nn = n1 + ng, nanim = numbers.nanim;
  screen() << ff("begin a22inv_upgcaps; sigupg used =", 1.0) << '\n';
  if (!x.allocated() || x.extent(1) != n2 || x.extent(2) != n2) stop_tag("a22inv_upgcaps: x of another order");
  if (hq.extent(1) != ng || hq.extent(2) < nanim || qhhq.extent(1) != ng || qhhq.extent(2) != ng)
    stop_tag("a22inv_upgcaps: group blocks of other sizes");
  x.fill(0.0);
  // the position of an animal within its block, checked
  auto pos = [&](int32_t k, int32_t hi) {
    // Running numbers start at 1 separately for the non-genotyped and the genotyped animals, so hi
    // must be the order of the block meant; the test keeps the indexing below within its arrays.
    const int32_t p = ss.ieqkk(k);
    if (p < 1 || p > hi) {
      errl(1, ff("a22inv_upgcaps: animal", k, " of type", ss.itvec(k), " has running number", p,
                 " outside 1 to", hi));
      write_errlines(1, 1, true);
    }
    return p;
  };
  // M = [A^11 A^1g; A^g1 qhhq + 1] by its upper triangle; [A^21 A^2g] by rows
  std::vector<std::vector<std::pair<int32_t, double>>> mrows(static_cast<size_t>(nn)), crows(static_cast<size_t>(n2));
  for_nrm_elements(1, -1, nanim, [&](int32_t r, int32_t c, double v) {
    const int32_t tr = ss.itvec(r), tc = ss.itvec(c);
    if (geno(tr) && geno(tc)) {
      const int32_t i = pos(r, n2), j = pos(c, n2);
      x(std::max(i, j), std::min(i, j)) += v;
      if (i != j) x(std::min(i, j), std::max(i, j)) += v;
    } else if (tr == 1 && tc == 1) {
      const int32_t i = pos(r, n1), j = pos(c, n1);
      // The smaller number is the row, so each pair is stored once, in the upper triangle that the
      // factorisation is given.
      mrows[static_cast<size_t>(std::min(i, j) - 1)].emplace_back(std::max(i, j), v);
    } else if (geno(tr) && tc == 1) {
      crows[static_cast<size_t>(pos(r, n2) - 1)].emplace_back(pos(c, n1), v);
    } else if (tr == 1 && geno(tc)) {
      crows[static_cast<size_t>(pos(c, n2) - 1)].emplace_back(pos(r, n1), v);
    } else {
      // A type other than 1, 2 or 3 belongs to no block and stops the run.
      errl(1, ff("splitainv: element of animals", r, c, " of types", tr, tc));
      write_errlines(1, 1, true);
    }
  });
  // the group entries: A^1g for the animals of type 1, A^2g (hg) for the genotyped
  Mat<double> hg(n2, std::max(ng, 1));
  hg.fill(0.0);
  for (int32_t k = 1; k <= nanim; ++k) {
    const int32_t t = ss.itvec(k);
    if (t == 1) {
      // Groups follow the animals in M: with n1 = 5, group 2 is column 7. As n1 + g exceeds i,
      // these entries also lie in the upper triangle.
      const int32_t i = pos(k, n1);
      for (int32_t g = 1; g <= ng; ++g)
        if (hq(g, k) != 0) mrows[static_cast<size_t>(i - 1)].emplace_back(n1 + g, hq(g, k));
    } else if (geno(t)) {
      const int32_t i = pos(k, n2);
      for (int32_t g = 1; g <= ng; ++g) hg(i, g) = hq(g, k);
    }
  }
  for (int32_t g = 1; g <= ng; ++g)
    for (int32_t h = g; h <= ng; ++h)
      mrows[static_cast<size_t>(n1 + g - 1)].emplace_back(n1 + h, qhhq(g, h) + 1.0);
  // With neither non-genotyped animals nor groups there is nothing to absorb, and x stays A^22.
  if (nn > 0) {
    csr_build m, c;
    m.from(mrows);
    c.from(crows);
    sparse_cholesky ch;
    ch.analyse(m.view(nn, nn), "the non-genotyped animals and the groups (encapsulated A22-inverse)");
    ch.factorise(m.view(nn, nn));
    const csr_view a21 = c.view(n2, n1);
    const int64_t nb = std::min<int64_t>(caps_block, n2);
    std::vector<double> bb(static_cast<size_t>(nn) * static_cast<size_t>(nb));
    std::vector<double> r(static_cast<size_t>(n2) * static_cast<size_t>(nb));
    // With n2 = 600 the blocks are columns 1 to 256, 257 to 512 and 513 to 600, the last with nc =
    // 88.
    for (int64_t f = 1; f <= n2; f += nb) {
      const int64_t e = std::min<int64_t>(n2, f + nb - 1), nc = e - f + 1;
      // B = [A^12; A^g2] for these columns, solved by M
      std::fill(bb.begin(), bb.end(), 0.0);
      // By symmetry column j of A^12 is row j of A^21, so the stored row is scattered into the
      // column. Plain assignment is enough because from has summed equal columns.
      for (int64_t j = f; j <= e; ++j) {
        double* col = bb.data() + (j - f) * nn;
        for (int64_t p = c.start[static_cast<size_t>(j - 1)]; p < c.start[static_cast<size_t>(j)]; ++p)
          col[c.col[static_cast<size_t>(p - 1)] - 1] = c.val[static_cast<size_t>(p - 1)];
        for (int32_t g = 1; g <= ng; ++g) col[n1 + g - 1] = hg(static_cast<int32_t>(j), g);
      }
      // The solution replaces B in bb, which is why bb is refilled for each block.
      ch.solve(bb.data(), nc);
      // R = [A^21 A^2g] M^-1 B; x(:, f..e) -= R on the lower triangle
      if (n1 > 0) csr_mult(a21, 1.0, bb.data(), nn, nc, 0.0, r.data(), n2);
      else std::fill(r.begin(), r.end(), 0.0);
      // The group rows of the solution start n1 places down each column. This product is added to
      // r, so r must hold the animal part, or zeros when there is none.
      if (ng > 0) {
        blas_one_thread one;
        const int m2 = n2, ncol = static_cast<int>(nc), k = ng, ld = nn;
        const double one_ = 1.0;
        dgemm_("N", "N", &m2, &ncol, &k, &one_, hg.data(), &m2, bb.data() + n1, &ld, &one_, r.data(), &m2, 1, 1);
      }
      for (int64_t j = f; j <= e; ++j)
        for (int64_t i = j; i <= n2; ++i) x(i, j) -= r[static_cast<size_t>((i - 1) + (j - f) * n2)];
    }
    ch.release();
  }
  // The upper triangle still holds the unreduced A^22 and is overwritten here from the lower one.
  mirror_lower(x);
}

// Replaces x by the encapsulated inverse. calc_qaq has to run first, since it supplies the group
// blocks that go into M; g22 is only required to exist and is not read. The optional file is
// written last and so receives the new x.
void phantom_ggrpscaps(Mat<double>& x) {
  const geneticgroups_t& gg = geneticgroups;
  hhinverse_t& h = hhinverse;
  const int32_t n2 = singlestep.nanim22;
  screen() << ff("begin phamtom encaps ", gg.upg_caps) << '\n';
  if (n2 > 0 && !h.g22.allocated()) g22_missing();
  double b = 0;
  calc_qaq(b);
  screen() << ff("after cqlc_qah", gg.hq.allocated(), gg.qhhq.allocated()) << '\n';
  if (options.verbose) {
    screen() << ff("phantom_encaps upg_a22,upg_caps", gg.upg_a22, gg.upg_caps) << '\n';
    for (int32_t g = 1; g <= gg.nggroups; ++g) {
      std::string l = ff(numbers.nanim + g);
      for (int32_t k = 1; k <= gg.nggroups; ++k) l += fmt_g(gg.qhhq(k, g), 12, 4);
      screen() << l << '\n';
    }
    screen() << ff("phantom_encaps upg_a22,upg_caps", gg.upg_a22, gg.upg_caps) << '\n';
  }
  a22inv_upgcaps(gg.hq, gg.qhhq, x);
  if (h.a22inv_out) write_x22(x, 6, "a22inv", h.binfile_a22inv, h.nnz2, h.ff_a22inv);
}

// Turns h.g22 into Delta in place, so a second call would subtract twice. No scaling is done here:
// g22 and x are used as they arrive. Groups working through the A22-inverse come before the
// subtraction, because the encapsulated form changes the x to be subtracted; groups linked through
// Delta come after it, because they read the finished g22.
void g22minusa22(Mat<double>& x) {
  const geneticgroups_t& gg = geneticgroups;
  hhinverse_t& h = hhinverse;
  const int64_t n = singlestep.nanim22;
  if (!h.g22.allocated() || h.g22.extent(1) != n || !x.allocated() || x.extent(1) != n)
    stop_tag("g22minusa22: G-inverse or A22-inverse not of the genotyped order");
  // 1: the groups linked through A22^-1, or encapsulated
  if (gg.ggphantoms) {
    if (gg.upg_a22 && gg.upg_caps) stop_tag("g22minusa22: PHANTOMA with PHANTOMC");
    if (gg.upg_a22) {
      if (n >= 2) mirror_lower(x);
      phantom_ggrps(&x);
    } else if (gg.upg_caps) {
      phantom_ggrpscaps(x);
    }
    if ((gg.upg_a22 || gg.upg_caps) && h.homega != 1) {
      screen() << "WARNING: phantom parent correction with omega /= 1!!" << '\n';
      programmed_pause();
    }
  }
  // 2-3: the subtraction on the lower triangle, column by column; symmetric
  double* g = h.g22.data();
  const double* a = x.data();
#pragma omp parallel for schedule(static)
  // Each thread writes whole columns of its own, so no element is shared. Only i >= j is changed.
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = j; i < n; ++i) {
      const double v = a[i + j * n];
      if (v != 0) g[i + j * n] -= v;
    }
  // Until this call the upper triangle still holds the values from before the subtraction.
  mirror_lower(h.g22);
  // 4: the groups linked through Delta
  if (gg.ggphantoms && !gg.upg_a22 && !gg.upg_caps) phantom_ggrps(nullptr);
}

}  // namespace tvn
