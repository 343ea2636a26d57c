// Inverse of the numerator relationship matrix by Henderson's rules, with
// the inbreeding step, levels treated as fixed, dosage compensation and the
// pruned-pedigree file.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include <omp.h>

#include "common/filenames.h"
#include "common/geninverse.h"
#include "common/inorder.h"
#include "common/linked_list.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/randasfix.h"
#include "common/units.h"
#include "relinv/ginverse.h"
#include "relinv/relinv.h"
#include "relinv/relinv_internal.h"

namespace tvn {

namespace relinv {

int32_t known(int32_t v) { return v > 0 ? v : 0; }

[[noreturn]] void small_diagonal(const char* title, int32_t p, int32_t i, double d) {
  errl(1, ff(title, d));
  errl(2, ff("   this means that the NRM is (almost) singular"));
  errl(3, ff("Problem occurred for invidual", i, pedigreelist.idwec(i, p)));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

void progress_line(const char* text, int32_t i, int32_t n) {
  screen() << text << fmt_i(i, 10) << "  of" << fmt_i(n, 10) << '\n';
}

// Parents are numbered before their offspring: every builder relies on it.
void check_parent_order(int32_t p, int32_t n, bool with_granddam) {
  const pedigreelist_t& pl = pedigreelist;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t a = pl.jdwec(i, p), b = pl.kdwec(i, p);
    const int32_t c = with_granddam ? pl.ldwec(i, p) : 0;
    if (a >= i || b >= i || c >= i) {
      errl(1, ff("Pedigree for relationship matrix", p, " is not in order:"));
      errl(2, ff("  an ancestor is numbered after animal", i, "  ID =", pl.idwec(i, p)));
      errl(3, ff("  ancestors (running no.) =", a, b, c));
      write_errlines(1, 3, true);
    }
  }
}

// Dosage compensation: the breeding values of males multiplied by g, i.e.
// every element (i,j) of the inverse multiplied by f_i f_j with f = 1/g for a
// male and 1 otherwise. Returns the number of males.
int32_t scale_dosage(linked_list_t& l, int32_t p, int32_t n, double g) {
  const double f = 1.0 / g;
  std::vector<double> fi(n + 1, 1.0);
  int32_t males = 0;
  for (int32_t i = 1; i <= n; ++i)
    if (pedigreelist.jwsex(i, p) == 1) {
      fi[i] = f;
      ++males;
    }
  // slot e at index e - 1 of the element arrays
  const int64_t* ifirst = l.ifirst.data();
  const int64_t* inext = l.inext.data();
  const int32_t* ivcol = l.ivcol.data();
  double* zhz = l.zhz.data();
#pragma omp parallel for schedule(static)
  for (int32_t i = 1; i <= n; ++i) {
    for (int64_t e = ifirst[i - 1]; e > 0; e = inext[e - 1]) zhz[e - 1] *= fi[i] * fi[ivcol[e - 1]];
    nnrminverse.nrmdiag(i) *= fi[i] * fi[i];
  }
  nnrminverse.detl += 2.0 * males * std::log(g);
  return males;
}

}  // namespace relinv

namespace {

using namespace relinv;

// The animals' 1/d beyond the metafounders, in place; a small d stops the
// run. A phantom group (group[i] set) has no term of its own: 0.
void invert_diagonals(int32_t p, int32_t n, const std::vector<char>& group) {
  nnrminverse_t& nr = nnrminverse;
  for (int32_t i = pedigreelist.nmfou + 1; i <= n; ++i) {
    if (!group.empty() && group[static_cast<size_t>(i)]) {
      nr.nrmdiag(i) = 0.0;
      continue;
    }
    const double d = nr.nrmdiag(i);
    if (d < 100.0 * numbers.zero) small_diagonal("NRM inverse: small diagonal found!", p, i, d);
    nr.nrmdiag(i) = 1.0 / d;
  }
}

// Henderson's rules without levels treated as fixed, by one thread:
// off-diagonal elements entered into the store in one pass in animal order;
// each animal's diagonal is the sum of its own term and the terms of its
// offspring, taken in ascending order of the offspring.
void regular_nrm_serial(int32_t p, int32_t n, const std::vector<char>& group) {
  nnrminverse_t& nr = nnrminverse;
  const pedigreelist_t& pl = pedigreelist;
  invert_diagonals(p, n, group);
  // dia: the diagonal; the offspring's contributions to their parents'
  // diagonals, in animal order (rowof, valof), then grouped by parent in
  // ascending order of the offspring (start, contrib)
  std::vector<double> dia, contrib, valof;
  std::vector<int32_t> start, rowof;
  try {
    const size_t m = 2 * static_cast<size_t>(n) + 1;
    dia.assign(n + 1, 0.0);
    start.assign(n + 2, 0);
    contrib.assign(m, 0.0);
    rowof.assign(m, 0);
    valof.assign(m, 0.0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("allddia", alloc_bytes(e));
  }
  size_t nc = 0;
  Terms t;
  for (int32_t i = 1; i <= n; ++i) {
    const double w = nr.nrmdiag(i);
    dia[i] = w;
    if (w > 0.0) nr.detl -= std::log(w);  // a phantom group has none
    t.clear();
    henderson_terms(t, i, known(pl.jdwec(i, p)), known(pl.kdwec(i, p)), w);
    t.normalise();
    Terms off;
    for (int k = 0; k < t.n; ++k) {
      if (t.row[k] != t.col[k]) off.add(t.row[k], t.col[k], t.val[k]);
      else if (t.row[k] != i) {
        rowof[nc] = t.row[k];
        valof[nc++] = t.val[k];
        ++start[t.row[k] + 1];
      }
    }
    enter_terms(linked_list, off);
    if (!options.terse && i % 50000 == 0) progress_line("  NRM : at", i, n);
  }
  for (int32_t r = 1; r <= n + 1; ++r) start[r] += start[r - 1];
  {
    std::vector<int32_t> pos(start.begin(), start.end());
    for (size_t k = 0; k < nc; ++k) contrib[pos[rowof[k]]++] = valof[k];
  }
#pragma omp parallel for schedule(static)
  for (int32_t r = 1; r <= n; ++r) {
    double s = dia[r];
    for (int32_t k = start[r]; k < start[r + 1]; ++k) s += contrib[k];
    dia[r] = s;
  }
  for (int32_t i = 1; i <= n; ++i) {
    if (dia[i] == 0.0) continue;
    const int32_t c = i;
    lnkzhz_add(linked_list, i, 1, &c, &dia[i]);
  }
}

// A term of the inverse under its row: column, the animal that adds it, value.
struct row_term {
  int32_t col;
  int32_t animal;
  double val;
};

// The terms animal a adds under other rows than its own diagonal (that is
// 1/d_a itself), handed to f(a, row, col, value) in the order of its terms.
template <class F>
void animal_terms(int32_t p, int32_t a, relinv::Terms& t, const F& f) {
  const pedigreelist_t& pl = pedigreelist;
  t.clear();
  henderson_terms(t, a, known(pl.jdwec(a, p)), known(pl.kdwec(a, p)), nnrminverse.nrmdiag(a));
  t.normalise();
  for (int k = 0; k < t.n; ++k)
    if (t.row[k] != t.col[k] || t.row[k] != a) f(t.row[k], t.col[k], t.val[k]);
}

// Henderson's rules without levels treated as fixed. Every element is the
// sum of the terms of the animals that add to it taken in animal order, and
// each animal's diagonal its own term plus those of its offspring in
// ascending order: the sums of entering the animals one by one, whatever the
// number of threads. The terms go to buckets of their rows on the team,
// each row is sorted by column and animal and summed, and the rows are laid
// into the store one after another, diagonal last. The progress lines are
// those of entering the animals in turn: each element takes the slot of its
// first animal's turn, the diagonals after all off-diagonal elements. One
// thread enters the animals one by one (regular_nrm_serial), which is
// faster alone.
void regular_nrm(int32_t p, int32_t n, const std::vector<char>& group) {
  if (omp_get_max_threads() == 1 || omp_in_parallel()) return regular_nrm_serial(p, n, group);
  nnrminverse_t& nr = nnrminverse;
  invert_diagonals(p, n, group);
  for (int32_t i = 1; i <= n; ++i)
    if (nr.nrmdiag(i) > 0.0) nr.detl -= std::log(nr.nrmdiag(i));
  const size_t un = static_cast<size_t>(n);
  // start: the first term of each row; created: the elements each animal is
  // the first to add; noff: the distinct off-diagonal columns of each row
  std::vector<int64_t> start, next;
  std::vector<int32_t> created, noff;
  std::vector<double> dia;
  std::vector<row_term> terms;
  try {
    start.assign(un + 2, 0);
    created.assign(un + 1, 0);
    noff.assign(un + 1, 0);
    dia.assign(un + 1, 0.0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("allddia", alloc_bytes(e));
  }
  const auto each_animal = [&](const auto& f) {
#pragma omp parallel
    {
      Terms t;
#pragma omp for schedule(static, 4096)
      for (int32_t a = 1; a <= n; ++a)
        animal_terms(p, a, t, [&](int32_t r, int32_t c, double v) { f(a, r, c, v); });
    }
  };
  each_animal([&](int32_t, int32_t r, int32_t, double) {
#pragma omp atomic
    ++start[static_cast<size_t>(r) + 1];
  });
  for (size_t r = 1; r <= un + 1; ++r) start[r] += start[r - 1];
  try {
    next.assign(start.begin(), start.end());
    terms.resize(static_cast<size_t>(start[un + 1]));
  } catch (const std::bad_alloc& e) {
    alloc_failure("allddia", alloc_bytes(e));
  }
  each_animal([&](int32_t a, int32_t r, int32_t c, double v) {
    int64_t slot;
#pragma omp atomic capture
    slot = next[static_cast<size_t>(r)]++;
    terms[static_cast<size_t>(slot)] = {c, a, v};
  });
  next = {};
  // each row sorted by column and animal; its elements summed in animal
  // order into the front of its bucket (with their first animal), the
  // diagonal beside
  const auto before = [](const row_term& x, const row_term& y) {
    return x.col < y.col || (x.col == y.col && x.animal < y.animal);
  };
#pragma omp parallel for schedule(dynamic, 4096)
  for (int32_t r = 1; r <= n; ++r) {
    row_term* b = terms.data() + start[static_cast<size_t>(r)];
    row_term* e = terms.data() + start[static_cast<size_t>(r) + 1];
    if (e - b < 32) {
      for (row_term* x = b + 1; x < e; ++x) {
        const row_term y = *x;
        row_term* z = x;
        for (; z > b && before(y, z[-1]); --z) *z = z[-1];
        *z = y;
      }
    } else {
      std::sort(b, e, before);
    }
    double d = nr.nrmdiag(r);
    row_term* out = b;
    for (row_term* x = b; x < e;) {
      if (x->col == r) {
        for (; x < e; ++x) d += x->val;
        break;
      }
      row_term sum = *x;
      for (++x; x < e && x->col == sum.col; ++x) sum.val += x->val;
      *out++ = sum;
#pragma omp atomic
      ++created[static_cast<size_t>(sum.animal)];
    }
    noff[static_cast<size_t>(r)] = static_cast<int32_t>(out - b);
    dia[static_cast<size_t>(r)] = d;
  }
  std::vector<int64_t> first(un + 1, 0);
  for (size_t r = 1; r <= un; ++r) first[r] = first[r - 1] + noff[r] + (dia[r] != 0.0 ? 1 : 0);
  fill_lnklst_rows(linked_list, n, first, [&](int32_t r, int32_t* cols, double* vals) {
    const row_term* b = terms.data() + start[static_cast<size_t>(r)];
    const int32_t m = noff[static_cast<size_t>(r)];
    for (int32_t k = 0; k < m; ++k) {
      cols[k] = b[k].col;
      vals[k] = b[k].val;
    }
    if (dia[static_cast<size_t>(r)] != 0.0) {
      cols[m] = r;
      vals[m] = dia[static_cast<size_t>(r)];
    }
  });

  // the progress lines in the order of the animals' turns
  const linked_list_t& l = linked_list;
  const int64_t every = l.lnkint;
  int64_t slots = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const int64_t upto = slots + created[static_cast<size_t>(i)];
    if (every > 0 && upto / every > slots / every) {
      // the elements animal i was the first to add, in the order of its terms
      Terms t;
      animal_terms(p, i, t, [&](int32_t r, int32_t c, double) {
        if (c == r) return;
        const row_term* b = terms.data() + start[static_cast<size_t>(r)];
        const row_term* at = std::lower_bound(b, b + noff[static_cast<size_t>(r)], c,
                                              [](const row_term& x, int32_t col) { return x.col < col; });
        if (at->animal != i) return;
        if (++slots % every == 0) lnk_progress(l, slots, r);
      });
    }
    slots = upto;
    if (!options.terse && i % 50000 == 0) progress_line("  NRM : at", i, n);
  }
  if (every > 0)
    for (int32_t r = 1; r <= n; ++r)
      if (dia[static_cast<size_t>(r)] != 0.0 && ++slots % every == 0) lnk_progress(l, slots, r);
}

// Henderson's rules with levels treated as fixed, or with selfing allowed.
void asfixed_nrm(int32_t p, int32_t n) {
  nnrminverse_t& nr = nnrminverse;
  const pedigreelist_t& pl = pedigreelist;
  const auto& fixd = randasfix.asfixed;
  Terms t;
  for (int32_t i = 1; i <= n; ++i) {
    t.clear();
    double w;
    int32_t s = known(pl.jdwec(i, p)), d = known(pl.kdwec(i, p));
    if (fixd(i)) {
      nr.nrmdiag(i) = -1;
      w = randasfix.psfixfact;
      s = d = 0;
    } else {
      const double di = nr.nrmdiag(i);
      if (di < 100.0 * numbers.zero) small_diagonal("NRM inverse: small diagonal found!", p, i, di);
      nr.detl += std::log(di);
      w = 1.0 / di;
      nr.nrmdiag(i) = w;
    }
    if (s == 0 && d == 0) {
      if (w > 0) t.add(i, i, w);
    } else if (s == d) {
      const double c = fixd(s) ? 1.0 : w;
      t.add(s, s, c);
      t.add(i, s, -c);
      t.add(i, i, fixd(s) ? 1.0 : w);
    } else {
      const int32_t hi = std::max(s, d), lo = std::min(s, d);
      const int m = (lo > 0 && fixd(lo) ? 1 : 0) + (fixd(hi) ? 1 : 0);
      const double c = m == 0 ? w : 4.0 / (m + 2);
      if (lo > 0) {
        t.add(lo, lo, c / 4);
        t.add(hi, lo, c / 4);
      }
      t.add(hi, hi, c / 4);
      if (lo > 0) t.add(i, lo, -c / 2);
      t.add(i, hi, -c / 2);
      t.add(i, i, w);
    }
    enter_terms(linked_list, t);
    if (!options.terse && i % 50000 == 0) progress_line("  NRM : at", i, n);
  }
}

void animal_nrm(int32_t p, int32_t n, const std::vector<char>& group) {
  int32_t marked = 0;
  for (int32_t i = 1; i <= n; ++i) marked += randasfix.asfixed(i) ? 1 : 0;
  if (marked > 0 || options.selfing) asfixed_nrm(p, n);
  else regular_nrm(p, n, group);
  nnrminverse.nnrm = static_cast<int32_t>(linked_list.nrczhz);
  if (pedigreelist.dose_ainv) {
    const double g = pedigreelist.dc_gamma;
    scale_dosage(linked_list, p, n, g);
    screen() << ff("Scaled A-inverse - dosage comp. factor = ", g) << '\n';
  }
}

void write_pruned(int32_t p, int32_t n) {
  if (options.noprune && !options.pexil) return;
  std::string name = filenames.prupedfile;
  if (name.size() < 14) name.resize(14, ' ');
  name[13] = static_cast<char>('0' + p % 10);
  name = rtrim(name);
  const pedigreelist_t& pl = pedigreelist;
  unit_open(17, name, false);
  // the lines formatted by the threads, written in running order
  write_in_order(unit(17), 1, n, [&](int64_t level, std::string& line) {
    const auto i = static_cast<int32_t>(level);
    const int32_t s = known(pl.jdwec(i, p)), d = known(pl.kdwec(i, p));
    append_i(line, i, 8);
    append_i(line, s, 8);
    append_i(line, d, 8);
    append_i(line, pl.idwec(i, p), 16);
    append_i(line, s > 0 ? pl.idwec(s, p) : 0, 16);
    append_i(line, d > 0 ? pl.idwec(d, p) : 0, 16);
    line += fmt_f(nnrminverse.inbreed(i, p), 10, 6);
    line += '\n';
  });
  unit_close(17);
  if (options.verbose) screen() << ff("File ", "\"", name, "\"", " written") << '\n';
}

}  // namespace

void pseudo_fix(int32_t kk, int unit_no, int32_t n, int32_t p) {
  randasfix_t& rf = randasfix;
  try {
    rf.asfixed.alloc_b(Bounds{0, n});
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc asfix", alloc_bytes(e));
  }
  if (!options.pseudofix) return;
  if (!rf.nnpsfix.allocated() || rf.nnpsfix.size() < numbers.krand) rf.nnpsfix.alloc(numbers.krand);
  const std::string name = rtrim(model.krandom(kk));
  const bool out = unit_isopen(unit_no);
  int32_t count = 0;
  if (rf.psfixrand.allocated() && kk <= rf.psfixrand.ubound() && rf.psfixrand(kk)) {
    if (out) unit(unit_no) << "  \n" << " Levels treated as \"fixed\" \n";
    for (int32_t e = 1; e <= rf.npsfix; ++e) {
      if (rtrim(rf.psfixname(e)) != name) continue;
      for (int32_t j = 1; j <= n; ++j) {
        if (pedigreelist.idwec(j, p) != rf.psfixcode(e)) continue;
        if (out)
          unit(unit_no) << fmt_i(e, 4) << "  " << padto(rf.psfixname(e), 20)
                        << fmt_i(rf.psfixcode(e), 15) << fmt_i(j, 7)
                        << fmt_i(pedigreelist.idwec(j, p), 15) << '\n';
        rf.asfixed(j) = true;
        ++count;
        break;
      }
    }
  }
  errl(1, ff("Treat selected levels as fixed - random effect:", " \"", name, "\""));
  errl(2, ff("... no. of levels treated as fixed =", count));
  errl(3, ff("... value used for diagonal in NRM =", rf.psfixfact));
  write_errlines(1, 3, false);
  if (out) unit(unit_no) << ff(" No. of levels to be treated as fixed =", count) << '\n';
  rf.nnpsfix(kk) = count;
}

void nrm_inverse(int32_t kk, int unit_no) {
  if (options.details) screen() << ff("BEGIN nrm_inverse", kk) << '\n';
  nnrminverse_t& nr = nnrminverse;
  const pedigreelist_t& pl = pedigreelist;
  const int32_t p = pl.iranno(kk), n = pl.nannew(p);
  // the source of the Mendelian-sampling diagonal of a pre-processed pedigree
  // is not provided: its run option stops every run at the start
  if (options.pedpreproc) stop_tag("nrm_inverse: pre-processed pedigree");
  if (options.metafounder) check_mf_combination(kk);
  if (nr.inbrset(p)) return;
  const std::string code = rtrim(model.kovrnd(kk));
  check_parent_order(p, n, false);
  const std::vector<char> group = phantom_groups_of(kk, p, n);

  bool ready = false;
  try {
    nr.nrmdiag.clear();
    nr.nrmdiag.alloc(n);
  } catch (const std::bad_alloc&) {
    const int32_t d[1] = {n};
    tvn_noalloc(1, "NRMDIAG", 7, 1, d);
  }
  {
    const int32_t d[1] = {n};
    tvn_noalloc(0, "NRMDIAG", 7, 1, d);
  }
  bool coefficients = false;
  {
    // the coefficients with phantom groups taken as unknown parents
    const GroupParentsUnknown unknown(p, n, group);
    if (code == "NRM" && pl.inbrpredef) {
      for (int32_t i = 1; i <= n; ++i) {
        const int32_t s = known(pl.jdwec(i, p)), d = known(pl.kdwec(i, p));
        double di = 1.0;
        if (s > 0) di -= (1.0 + pl.jwinbr(s, p)) / 4.0;
        if (d > 0) di -= (1.0 + pl.jwinbr(d, p)) / 4.0;
        nr.nrmdiag(i) = di;
        nr.inbreed(i, p) = pl.jwinbr(i, p);
      }
      nr.inbrset(p) = true;
      ready = coefficients = true;
    } else if (code == "NRM" && options.quaasnrm) {
      // coefficients and inverse together, below
    } else if (code == "NRM") {
      if (options.metafounder) {
        // metafounders enter through Gamma, whatever the algorithm asked for
        bool done = false;
        inbreed_legarra(p, n, done);
      } else if (options.meuwissen) {
        bool done = false;
        inbreed_meuwissen(p, n, done);
      } else {
        inbreed_bruce(p, n);
      }
      ready = coefficients = true;
    } else if (code == "SEX") {
      inbreed_xxlink(p, n);
      coefficients = true;
    }
    if (coefficients) inbr_summry(p, kk, n, code == "NRM" && pl.inbrpredef);
  }

  write_pruned(p, n);
  pseudo_fix(kk, 9, n, p);
  alloc_lnklst(linked_list, n, geninverse.nnginv(kk), true);
  nr.detl = 0;
  if (options.metafounder) legarra_nrm(kk, p, n);
  else if (ready && code == "NRM") animal_nrm(p, n, group);
  else if (code == "SEX") animal_xlink(p, n);
  else animal_nrm_alt(p, kk, n);

  randasfix.asfixed.clear();
  write_nrm(unit_no, kk, n, p);
  if (options.details) screen() << ff("END nrm_inverse", kk) << '\n';
}

}  // namespace tvn
