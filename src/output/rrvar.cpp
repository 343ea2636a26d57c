// Variance functions of a random regression: for every trait the variance
// of the residual, of each random effect and of the phenotype at every level
// of the control variable, the ratios of the effects' variances to the
// phenotypic one, with approximate sampling errors by the delta method, and
// the correlations between levels for a choice of reference levels.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/units.h"
#include "output/rrvar.h"
#include "output/sidefiles.h"

namespace tvn {

namespace {

// s.e. from a sampling variance: the variance itself when not positive
double serr(double v) { return v > 0 ? std::sqrt(v) : v; }
// ... and the sampling variance back from such a value
double sampvar(double e) { return e > 0 ? e * e : e; }

// An entry the table does not hold gives -1, not 0: rr_trait_values takes 0 as the mark of
// correlated random effects, while a negative number is passed over without a message.
int32_t effect_matrix(int32_t r, int32_t t) {
  const auto& m = model.nranno;
  return m.allocated() && r <= m.ubound(1) && t <= m.ubound(2) ? m(r, t) : -1;
}
// Without a count for the trait the answer is 0, so that the loops over its effects do not run.
int32_t effects_of(int32_t t) {
  const auto& n = numbers.nrand;
  return n.allocated() && t >= n.lbound() && t <= n.ubound() ? n(t) : 0;
}
int32_t level_code(int32_t l, int32_t c) {
  const auto& m = levels.mm_codes;
  return m.allocated() && l <= m.ubound(1) && c >= 1 && c <= m.ubound(2) ? m(l, c) : 0;
}

// Column labels, 12 characters.
std::string label(int32_t k) {
  if (k == 0) return "    Residual";
  if (k > numbers.krand) return "  Phenotypic";
  return padto(model.krandom(k), 12);
}

void put(int u, const std::string& line) { unit(u) << rtrim(line) << '\n'; }

// A table line of a level: the level number in 5 columns, its value in 7.
std::string prefix(int32_t l) { return fmt_i(l, 5) + fmt_i(level_code(l, 1), 7); }

// Groups of 18 characters after a 12-character prefix: 13 to a line, further
// groups on lines of their own.
void put_groups(int u, const std::string& pre, const std::vector<std::string>& groups) {
  // The prefix goes on the first line only: 14 groups give one line with pre and 13 groups, and a
  // second that starts at once with the 14th.
  std::string line = pre;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g > 0 && g % 13 == 0) {
      put(u, line);
      line.clear();
    }
    line += groups[g];
  }
  put(u, line);
}

// 2 blanks, then the value and its s.e. (F8.3), or "fail".
std::string corr_group(double r, double se, bool fail) {
  return fail ? "  " + fmt_f(r, 8, 3) + "    fail" : "  " + fmt_f(r, 8, 3) + fmt_f(se, 8, 3);
}

// Delta-method sampling variance of G / sqrt(VL Vj) from the sampling
// variances vL, vj of VL, Vj and the covariances s1 = Var G, s2 = Cov(G, Vj),
// s3 = Cov(G, VL), s4 = Cov(Vj, VL); -1 when the denominator is 0.
double corr_var(double G, double VL, double Vj, double vL, double vj, double s1, double s2, double s3, double s4) {
  // All terms stand over one denominator without G in it, so a covariance of 0 needs no special
  // case: G = 0, VL = Vj = 2 and s1 = 0.04 give 4 * 0.04 * 16 / 256 = 0.01, which is s1 / (VL Vj).
  const double d = 4 * VL * VL * VL * Vj * Vj * Vj;
  if (d == 0) return -1.0;
  return ((vj * VL * VL + vL * Vj * Vj) * G * G +
          4 * (s1 * VL * VL * Vj * Vj - G * VL * s3 * Vj * Vj - Vj * G * s2 * VL * VL) + 2 * VL * Vj * s4 * G * G) /
         d;
}

bool any_positive(const rrwork_t& w, int32_t l) {
  for (int32_t k = 0; k <= numbers.krand + 1; ++k)
    if (w.rrvar(l, k) > 0) return true;
  return false;
}

// The tables of trait t; returns the last level number written.
int32_t write_tables(const rrwork_t& w) {
  const int32_t kr = numbers.krand;
  const bool se = options.serrors;
  // With more than one control variable rr_trait_values leaves the phenotypic column at 0, so the
  // total is summed here and has no s.e. Levels without a positive variance get no line.
  if (numbers.mmeta > 1) {
    const FFormat row("(i5,(88g13.6))");
    int32_t last = 0;
    for (int32_t l = 1; l <= w.maxlev; ++l) {
      if (!any_positive(w, l)) continue;
      std::vector<FArg> a{l};
      double sum = 0;
      for (int32_t k = 0; k <= kr; ++k) {
        a.emplace_back(w.rrvar(l, k));
        sum += w.rrvar(l, k);
      }
      a.emplace_back(sum);
      if (se)
        for (int32_t k = 0; k <= kr; ++k) a.emplace_back(w.rrvarse(l, k));
      put(rrvar_unit, row.line(a));
      last = l;
    }
    // Still 0 when no level was written, upon which rrvariances leaves out the correlations of the
    // trait.
    return last;
  }
  const int32_t n = levels.mm_nlev(1);
  std::string head = "Level  Value";
  // one name over each column: a value and its s.e. in 28 characters, "+-se" a word of its own
  for (int32_t k = 0; k <= kr + 1; ++k) head += se ? std::string(7, ' ') + label(k) + " +-se    " : " " + label(k);
  put(rrvar_unit, head);
  const FFormat plain("(i5,i7,(88g13.6))");
  for (int32_t l = 1; l <= n; ++l) {
    if (se) {
      std::string line = prefix(l);
      for (int32_t k = 0; k <= kr + 1; ++k) {
        // A negative e is a sampling variance that serr passed through unchanged; "fail" is padded
        // to the 13 characters of a number to keep the columns in line.
        const double v = w.rrvar(l, k), e = w.rrvarse(l, k);
        line += "  " + fmt_g(v, 13, 6) + (e < 0 ? std::string(9, ' ') + "fail" : fmt_g(e, 13, 6));
      }
      put(rrvar_unit, line);
    } else {
      std::vector<FArg> a{l, level_code(l, 1)};
      for (int32_t k = 0; k <= kr + 1; ++k) a.emplace_back(w.rrvar(l, k));
      put(rrvar_unit, plain.line(a));
    }
  }
  if (se) {
    head = "Level  Value";
    for (int32_t k = 1; k <= kr; ++k) head += " " + label(k) + " +-se";
    put(rrratio_unit, head);
    for (int32_t l = 1; l <= n; ++l) {
      std::string line = prefix(l);
      for (int32_t k = 1; k <= kr; ++k) {
        const double e = w.rrratiose(l, k);
        line += corr_group(w.rrratio(l, k), e, e < 0);
      }
      put(rrratio_unit, line);
    }
  }
  return n;
}

void notes(int u, const char* first, const char* second) {
  unit(u) << ff(first) << '\n' << ff(second) << '\n';
}

}  // namespace

// The tables have a row for each level and a column for each matrix: 0 the residual, 1 to krand
// the random effects, krand + 1 the phenotype.
rrwork_t::rrwork_t(const Array<double, 3>& s) : sig(s) {
  maxlev = levels.mm_maxlev;
  const auto& n = levels.mm_nlev;
  // The rows must reach the largest level count of any control variable, because write_tables runs
  // to mm_nlev(1) without a check against maxlev.
  if (n.allocated())
    for (int32_t v : n) maxlev = std::max(maxlev, v);
  const int32_t kr = numbers.krand;
  alloc_or_stop("alloc rrvar", [&] {
    for (auto* m : {&rrvar, &rrvarse, &rrratio, &rrratiose, &rrcor, &rrcorse})
      m->alloc_b(Bounds{1, std::max(maxlev, 1)}, Bounds{0, kr + 1});
  });
  for (auto* m : {&rrvar, &rrvarse, &rrratio, &rrratiose, &rrcor, &rrcorse}) m->fill(0.0);
}

// Fills the variances, ratios and their errors for trait t, which write_tables and rr_correlations
// then read; it has to run first for each trait. Cells that are not reached stay 0, such as those
// of an effect with fewer levels than the others.
void rr_trait_values(rrwork_t& w, int32_t t) {
  const int32_t kr = numbers.krand;
  const bool se = options.serrors;
  for (auto* m : {&w.rrvar, &w.rrvarse, &w.rrratio, &w.rrratiose}) m->fill(0.0);
  for (int32_t l = 1; l <= std::min(rr_nlev(0), w.maxlev); ++l) {
    w.rrvar(l, 0) = rr_rescov(t, t, l);
    // The s.e. column also carries failures: a sampling variance of 0.04 is kept as 0.2, one of
    // -0.01 as -0.01. The sign tells the writers to print "fail", and sampvar gets either variance
    // back.
    if (se) w.rrvarse(l, 0) = serr(w.a(0, 0, l, l, l, l, t));
  }
  for (int32_t r = 1; r <= effects_of(t); ++r) {
    const int32_t k = effect_matrix(r, t);
    if (k == 0) {
      errl(1, ff("writing out of var functions for correlated random"));
      errl(2, ff("effects not implemented - skipping ..."));
      write_errlines(1, 2, false);
      // Nothing in this file clears the mark again, so the totals and tables of the traits that
      // follow are left out as well.
      w.correlated = true;
      continue;
    }
    if (k < 1 || k > kr || rr_ncoef(k, t) == 0) continue;
    for (int32_t l = 1; l <= std::min(rr_nlev(k), w.maxlev); ++l) {
      w.rrvar(l, k) = rr_covfun(w.sig, k, t, t, l, l, true);
      if (se) w.rrvarse(l, k) = serr(w.a(k, k, l, l, l, l, t));
    }
  }
  // A sum over matrices at level l has a meaning only if l stands for the same value in all of
  // them, hence for one control variable.
  if (numbers.mmeta != 1 || w.correlated) return;
  for (int32_t l = 1; l <= std::min(levels.mm_nlev(1), w.maxlev); ++l) {
    double P = 0;
    for (int32_t k = 0; k <= kr; ++k) P += w.rrvar(l, k);
    w.rrvar(l, kr + 1) = P;
    if (!(P > 0)) continue;
    for (int32_t k = 1; k <= kr; ++k) w.rrratio(l, k) = w.rrvar(l, k) / P;
    if (!se) continue;
    // sampling covariances of the matrices' variances at l
    std::vector<double> a(static_cast<size_t>((kr + 1) * (kr + 1)));
    auto A = [&](int32_t i, int32_t j) -> double& { return a[static_cast<size_t>(i * (kr + 1) + j)]; };
    // The covariances are symmetric in the two matrices, so each pair is worked out once and
    // stored both ways.
    for (int32_t k1 = 0; k1 <= kr; ++k1)
      for (int32_t k2 = k1; k2 <= kr; ++k2) A(k1, k2) = A(k2, k1) = w.a(k1, k2, l, l, l, l, t);
    // W is the sampling variance of P: that of a sum is all the variances plus twice the
    // covariance of each pair.
    double W = 0;
    for (int32_t k1 = 0; k1 <= kr; ++k1) {
      W += A(k1, k1);
      for (int32_t k2 = k1 + 1; k2 <= kr; ++k2) W += 2 * A(k1, k2);
    }
    const double s = serr(W);
    w.rrvarse(l, kr + 1) = s;
    if (!(s > 0)) continue;
    for (int32_t k = 1; k <= kr; ++k) {
      // C is the sampling covariance of P with the variance of matrix k, the sum of column k of A.
      double C = 0;
      for (int32_t j = 0; j <= kr; ++j) C += A(j, k);
      // The delta method for V / P gives (W V^2 - 2 P C V + v P^2) / P^4, v being the sampling
      // variance of V. With V = 2, P = 4, W = 0.16, C = 0.06 and v = 0.04 this is (0.64 - 0.96 +
      // 0.64) / 256 = 0.00125, an s.e. of about 0.035 for a ratio of 0.5.
      const double V = w.rrvar(l, k);
      // the sampling variance of V itself, also where its s.e. failed
      const double q = ((W * V - 2 * P * C) * V + sampvar(w.rrvarse(l, k)) * P * P) / (P * P * P * P);
      // The -1 is the mark that write_tables prints as "fail".
      w.rrratiose(l, k) = P * P != 0 && q > 0 ? std::sqrt(q) : -1.0;
    }
  }
}

// Correlates level L with each level j, per matrix, and with one control variable for the
// phenotype too. The variances and errors in w must be those of trait t, so rr_trait_values comes
// before this. Pairs where either variance is not positive keep a correlation of 0.
void rr_correlations(rrwork_t& w, int32_t L, int32_t t) {
  const int32_t kr = numbers.krand;
  const bool se = options.serrors;
  w.rrcor.fill(0.0);
  w.rrcorse.fill(0.0);
  for (int32_t r = 1; r <= effects_of(t); ++r) {
    const int32_t k = effect_matrix(r, t);
    if (k < 1 || k > kr) continue;
    const double VL = w.rrvar(L, k), vL = sampvar(w.rrvarse(L, k));
    if (!(VL > 0)) continue;
    for (int32_t j = 1; j <= std::min(rr_nlev(k), w.maxlev); ++j) {
      const double Vj = w.rrvar(j, k);
      if (!(Vj > 0)) continue;
      const double G = rr_covfun(w.sig, k, t, t, L, j);
      w.rrcor(j, k) = G / std::sqrt(VL * Vj);
      // The correlation of a level with itself is 1 whatever the estimates, so its error stays 0.
      if (!se || j == L) continue;
      // The first two arguments of w.a name the matrices, the next two the levels of the first
      // covariance and the two after those the levels of the second. The order of the four calls
      // has to match s1 to s4 of corr_var.
      const double v = corr_var(G, VL, Vj, vL, sampvar(w.rrvarse(j, k)), w.a(k, k, L, j, L, j, t),
                                w.a(k, k, L, j, j, j, t), w.a(k, k, L, j, L, L, t), w.a(k, k, j, j, L, L, t));
      w.rrcorse(j, k) = serr(v);
    }
  }
  if (numbers.mmeta != 1) return;
  const int32_t P = kr + 1;
  const double PL = w.rrvar(L, P), vL = sampvar(w.rrvarse(L, P));
  for (int32_t j = 1; j <= std::min(levels.mm_nlev(1), w.maxlev); ++j) {
    // At j = L the covariance is the phenotypic variance itself, residual included. Between
    // different levels the residual adds nothing, so the sum starts at matrix 1, while PL and Pj
    // still contain it: effects that sum to 3 with PL = 4 and Pj = 9 give 3 / 6 = 0.5.
    double G = PL, Pj = PL;
    if (j != L) {
      Pj = w.rrvar(j, P);
      G = 0;
      for (int32_t k = 1; k <= kr; ++k) G += rr_covfun(w.sig, k, t, t, L, j);
    }
    if (!(PL > 0 && Pj > 0)) continue;
    w.rrcor(j, P) = G / std::sqrt(PL * Pj);
    if (!se || j == L) continue;
    // Covariances of sums over the matrices are sums over all pairs of them. Both orders of k1 and
    // k2 are needed, since in s2, s3 and s4 the two sides are different quantities.
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (int32_t k1 = 0; k1 <= kr; ++k1)
      for (int32_t k2 = 0; k2 <= kr; ++k2) {
        s1 += w.a(k1, k2, L, j, L, j, t);
        s2 += w.a(k1, k2, L, j, j, j, t);
        s3 += w.a(k1, k2, L, j, L, L, t);
        s4 += w.a(k1, k2, j, j, L, L, t);
      }
    w.rrcorse(j, P) = serr(corr_var(G, PL, Pj, vL, sampvar(w.rrvarse(j, P)), s1, s2, s3, s4));
  }
}

std::vector<int32_t> rr_corr_levels(int32_t N, bool all) {
  std::vector<int32_t> L;
  if (all || N <= 12) {
    for (int32_t l = 1; l <= N; ++l) L.push_back(l);
    return L;
  }
  // First, last and the quarter points, rounded down: N = 13 gives 1, 3, 6, 9 and 13, N = 40 gives
  // 1, 10, 20, 30 and 40. The comparisons keep the list ascending and without repeats.
  L.push_back(1);
  const int32_t q1 = N / 4, q2 = N / 2, q3 = 3 * N / 4;
  if (q1 > 1) L.push_back(q1);
  if (q2 > q1) L.push_back(q2);
  if (q3 > q2) L.push_back(q3);
  L.push_back(N);
  return L;
}

void rrcorrels(rrwork_t& w, int32_t L, int32_t t) {
  rr_correlations(w, L, t);
  const int32_t kr = numbers.krand, u = rrcorr_unit;
  const bool se = options.serrors, one = numbers.mmeta == 1;
  // The phenotypic column exists only with one control variable.
  const int32_t last = one ? kr + 1 : kr;
  if (se) {
    put(u, one ? "Correlations & approximate sampling errors for level no. " + fmt_i(L, 3) + "  value" +
                     fmt_i(level_code(L, 1), 7)
               : "Correlations & approximate sampling errors for " + fmt_i(L, 3));
    std::vector<std::string> labels;
    for (int32_t k = 1; k <= last; ++k) labels.push_back(std::string(6, ' ') + label(k));
    put_groups(u, std::string(12, ' '), labels);
  } else {
    put(u, one ? "Correlations for level no." + fmt_i(L, 3) + "  value" + fmt_i(level_code(L, 1), 7)
               : "Correlations for " + fmt_i(L, 3));
  }
  const FFormat plain(one ? "(i5,i7,(88f9.3))" : "(i5,(88f9.3))");
  for (int32_t j = 1; j <= (one ? std::min(levels.mm_nlev(1), w.maxlev) : w.maxlev); ++j) {
    if (!one && !any_positive(w, j)) continue;
    if (se) {
      std::vector<std::string> groups;
      for (int32_t k = 1; k <= last; ++k) {
        const double e = w.rrcorse(j, k);
        // A correlation lies between -1 and 1, so an error of 10 or more says nothing about it and
        // is printed as "fail", like a negative one.
        groups.push_back(corr_group(w.rrcor(j, k), e, e < 0 || e >= 10));
      }
      put_groups(u, one ? prefix(j) : std::string(7, ' ') + fmt_i(j, 5), groups);
    } else {
      std::vector<FArg> a{j};
      if (one) a.emplace_back(level_code(j, 1));
      for (int32_t k = 1; k <= last; ++k) a.emplace_back(w.rrcor(j, k));
      put(u, plain.line(a));
    }
  }
}

void rrvariances(const Array<double, 3>& sig) {
  const int32_t kr = numbers.krand, nq = numbers.nq;
  if (kr < 1 && model.rr_resteps <= 1 && !options.socialint) return;
  // no control variable: no functions
  if (numbers.mmeta < 1 || !levels.mm_nlev.allocated()) return;
  const bool one = numbers.mmeta == 1;
  // a file that cannot be opened is reported; the run goes on without these
  bool ok = open_sidefile(rrvar_unit, filenames.rrvarsfile, false);
  // Once an opening has failed, the remaining files are not tried.
  ok = ok && (!one || open_sidefile(rrratio_unit, filenames.rrratiosfile, false));
  ok = ok && open_sidefile(rrcorr_unit, filenames.rrcorrelfile, false);
  ok = ok && (!options.rrcor_all || open_sidefile(rrall_unit, filenames.rrcorallfile, false));
  if (!ok) {
    for (int u : {rrvar_unit, rrratio_unit, rrcorr_unit, rrall_unit}) unit_close(u);
    return;
  }
  // This changes the run's option itself, which the functions below read for themselves, and it
  // stays off after the return.
  if (nq >= 2 && options.principal) options.serrors = false;

  // One work area serves all traits, each overwriting the values of the one before, so a trait's
  // tables must be written before the next is started.
  rrwork_t w(sig);
  for (int32_t t = 1; t <= nq; ++t) {
    rr_trait_values(w, t);
    if (nq >= 2) {
      put(rrvar_unit, "Variance components for trait no." + fmt_i(t, 3));
      if (one) put(rrratio_unit, "Variance ratios for trait no." + fmt_i(t, 3));
      put(rrcorr_unit, "Selected correlations for trait no." + fmt_i(t, 3));
    }
    if (w.correlated) {
      for (int u : {rrvar_unit, rrratio_unit, rrcorr_unit}) {
        if (u == rrratio_unit && !one) continue;
        notes(u, "Variance functions for correlated random effects not implemented ",
              " - ignore any results in this file");
      }
      continue;
    }
    const int32_t N = write_tables(w);
    if (N < 1) continue;
    for (int32_t L : rr_corr_levels(N, options.rrcor_all)) rrcorrels(w, L, t);
  }
  if (options.rrcor_all) {
    if (w.correlated) {
      notes(rrall_unit, "Calculation of covariances for correlated random effects",
            "is not implemented - ignore this file ");
    } else {
      rrqq_sum phen;
      // The order matters: the calls for matrices 0 to krand add up the phenotypic table in phen,
      // which the last call with -1 only writes.
      for (int32_t k = 0; k <= kr; ++k) rrqq(k, sig, phen);
      if (one) rrqq(-1, sig, phen);
    }
    close_sidefile(rrall_unit, filenames.rrcorallfile);
  }
  close_sidefile(rrvar_unit, filenames.rrvarsfile);
  if (one) close_sidefile(rrratio_unit, filenames.rrratiosfile);
  close_sidefile(rrcorr_unit, filenames.rrcorrelfile);
}

}  // namespace tvn
