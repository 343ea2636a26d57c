// Sections of "PoolEstimates.out" about the whole run: the description of
// the pseudo pedigree, and the estimates of all runs side by side.
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/plpool.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "output/estsum.h"
#include "pooling/pooling.h"
#include "pooling/pooltext.h"

namespace tvn {

namespace {

using pool_text::effect_title;
using pool_text::rule_title;

// Prints tables through out(), which is sum_unit, so write_pseudoped and side_by_side open that
// unit on filenames.partestfile before their first title. Rows are built as lists of FArg and go
// through lines with a fixed format, one column per run starting at run 0. The values are read
// from plpool, where part_writestims has stored the matrices, eigenvalues and norms run by run, so
// the side-by-side tables come after the runs they show.
std::ostream& out() { return unit(sum_unit); }
void titled(char fill, const std::string& title, size_t width) { out() << '\n' << rule_title(fill, title, width) << '\n'; }
void lines(const FFormat& f, const std::vector<FArg>& a) { out() << f.line(std::span<const FArg>(a)) << '\n'; }
// The highest run number, not the number of runs: with npenal = 3 the loops from 0 to runs() fill
// four columns. A negative npenal counts as 0 and leaves the column of run 0.
int32_t runs() { return std::max(penalties.npenal, 0); }
// The tests run from left to right: the phenotypic matrix krand + 1 is turned away before
// model.diagonal is read, and an unallocated array means no diagonal matrices.
bool diagonal(int32_t k) { return k <= numbers.krand && model.diagonal.allocated() && model.diagonal(k); }
// Order of matrix k of the table: the phenotypic matrix (krand + 1) has nq.
int32_t order(int32_t k) { return k <= numbers.krand ? model.kkfit(k) : numbers.nq; }

// A row of values of runs 0..npenal from column 20.
void value_row(const std::string& label, const std::vector<double>& v) {
  // The inner group is used again when values are left over: 12 runs give ten values on the first
  // line and two on the next, again from column 20.
  static const FFormat f("(a,(t20,10g13.6))");
  std::vector<FArg> a{label};
  for (double x : v) a.emplace_back(x);
  lines(f, a);
}

// The covariance components of matrix k, each with its name: rows of
// elements of the upper triangle (the variances of a diagonal matrix).
void component_rows(int32_t k, int32_t& name) {
  static const FFormat f("(2i3,2x,a,(t20,10g13.6))");
  const int32_t n = order(k);
  const auto& fr = residualvars.fixres;
  bool omitted = false;
  int32_t packed = 0;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= (diagonal(k) ? i : n); ++j) {
      // Position in the upper triangle taken row by row, the index of fixres: at order 3, (1,2) is
      // 2 and (2,2) is 4. It also advances on skipped elements.
      ++packed;
      // The caller's counter runs on over all matrices, and skipped elements count too, or later
      // names would shift. A full residual matrix of order 2 uses names 1 to 3, so the next matrix
      // begins at 4.
      ++name;
      if (k == 0 && j != i && fr.allocated() && packed <= fr.ubound() && fr(packed)) {
        omitted = true;
        continue;
      }
      // An element past the end of the list of names gets a blank name, padded so that the row
      // keeps its layout.
      const std::string cn = name <= estimates.covnames.ubound() ? estimates.covnames(name) : std::string();
      std::vector<FArg> a{i, j, padto(cn, 11)};
      for (int32_t r = 0; r <= runs(); ++r) a.emplace_back(plpool.zig(i, j, k, r));
      lines(f, a);
    }
  if (omitted) out() << ff("Residual covariances fixed at zero omitted") << '\n';
}

// F7.3 followed by six blanks, or "n/a" in its place.
std::string ratio_field(double v, bool ok) { return (ok ? fmt_f(v, 7, 3) : std::string("    n/a")) + "      "; }

// Variance ratios and correlations of random effect k over the runs; "n/a"
// where a variance (or the phenotypic variance) is not positive.
void ratio_rows(int32_t k) {
  // Text fields, because a cell can be "n/a"; 7 characters and 6 blanks make 13, the width of the
  // g13.6 columns in the other tables.
  static const FFormat f("(2i3,2x,a,(t20,10a))");
  const auto& z = plpool.zig;
  const int32_t n = order(k), ph = numbers.krand + 1;
  for (int32_t i = 1; i <= n; ++i) {
    std::vector<FArg> a{i, i, "V.ratio "};
    for (int32_t r = 0; r <= runs(); ++r) {
      const double p = z(i, i, ph, r);
      // The quotient is formed only for a positive phenotypic variance: 2 over 8 prints 0.250,
      // while a variance of 0 prints "n/a" without a division.
      a.emplace_back(ratio_field(p > 0 ? z(i, i, k, r) / p : 0.0, p > 0));
    }
    lines(f, a);
    if (diagonal(k)) continue;
    for (int32_t j = i + 1; j <= n; ++j) {
      std::vector<FArg> c{i, j, "Correl."};
      for (int32_t r = 0; r <= runs(); ++r) {
        // Product of the two variances of the same run: a covariance of 1 with variances 4 and 1
        // gives q = 4 and a correlation of 0.5.
        const double q = z(i, i, k, r) * z(j, j, k, r);
        // a variance of zero has no correlation: the table goes on
        c.emplace_back(ratio_field(q > 0.0 ? z(i, j, k, r) / std::sqrt(q) : 0.0, q > 0.0));
      }
      lines(f, c);
    }
  }
}

}  // namespace

namespace penpooling_detail {

void write_pseudoped() {
  const auto& p = plpool;
  // The name is compared by its first seven characters, so the design names below are cut to that
  // length. "nonenon" returns before the file is opened.
  const std::string d = p.pseudoped.substr(0, 7);
  if (d == "nonenon") return;
  unit_open_whole(sum_unit, rtrim(filenames.partestfile), true);
  titled('=', " Pseudo pedigree structure ", 31);
  const FFormat num("(a,t25,'=',i6)");
  if (d == "pathalf") {
    out() << " Paternal half-sib design\n";
    lines(num, {" No. of sires", p.lsire});
    lines(num, {" No. of progeny/sire", p.lpro});
  } else if (d == "fullsib") {
    out() << " Hierarchical full-sib design\n";
    lines(num, {" No. of sires", p.lsire});
    lines(num, {" No. of dams/sire", p.ldam});
    lines(num, {" No. of progeny/dam", p.lpro});
  } else {
    const char* what = d == "bondari"   ? " Bondari's design"
                       : d == "family7" ? " Minimum 2 generation family"
                       : d == "famil11" ? " Minimum 3 generation family"
                       : d == "famil17" ? " Expanded Bondari's design "
                                        : " User defined structure";
    out() << what << '\n';
    lines(num, {" No. of families", p.lsire});
    lines(num, {" No. individuals/fam.", p.nfam});
    static const FFormat row("(i3,(t5,12f8.4))");
    for (int32_t k = 1; k <= numbers.krand; ++k) {
      const std::string name = rtrim(model.krandom(k));
      titled(' ', effect_title(" Coefficients for RE", k, name), name.size() + 31);
      for (int32_t i = 1; i <= p.nfam; ++i) {
        std::vector<FArg> a{i};
        // Row i stops at its diagonal, as the matrix is symmetric; the packed position takes the
        // smaller index first. A row of 14 coefficients fills one line of twelve and one of two.
        for (int32_t j = 1; j <= i; ++j) a.emplace_back(p.pseucov(ihmssf(j, i, p.nfam), k));
        lines(row, a);
      }
    }
  }
  out() << std::string(78, '=') << '\n';
  unit_close(sum_unit);
}

void side_by_side() {
  const auto& p = plpool;
  const int32_t kr = numbers.krand;
  unit_open_whole(sum_unit, rtrim(filenames.partestfile), true);
  titled('=', " Estimates side by side ", 25);
  std::vector<double> v;
  for (int32_t r = 0; r <= runs(); ++r) v.push_back(penalties.ptvec(r));
  out() << '\n';
  value_row("Tuning factor", v);
  // Run 0 is the reference of the norms, so its column is a plain 0 and f is read from run 1 on.
  auto norms = [&](const Vec<double>& f) {
    std::vector<double> x{0.0};
    for (int32_t r = 1; r <= runs(); ++r) x.push_back(f(r));
    return x;
  };
  if (p.krand1 > 0) {
    out() << '\n';
    value_row("Froben. Norm-Phen", norms(p.fnormp));
  }
  value_row("Sum(Froben. Norm)", norms(p.fnorm));

  // Lives outside the loop, because component_rows continues the numbering of the names from one
  // matrix to the next.
  int32_t name = 0;
  // Matrix krand + 1, the phenotypic one, is included only when krand1 is positive, the same
  // condition as for its norm above and the ratios below.
  for (int32_t k = 0; k <= (p.krand1 > 0 ? kr + 1 : kr); ++k) {
    if (k == 0) titled('*', " Estimates of residual covariances  ", 37);
    else if (k <= kr) {
      const std::string n = rtrim(model.krandom(k));
      titled('*', effect_title(" Estimates for RE", k, n), n.size() + 28);
    } else {
      titled('*', " Estimates of phenotypic covariances  ", 39);
    }
    component_rows(k, name);
  }
  // The ratios divide by the phenotypic variances, hence the condition; the residual, matrix 0,
  // gets no ratios.
  if (p.krand1 > 0)
    for (int32_t k = 1; k <= kr; ++k) {
      const std::string n = rtrim(model.krandom(k));
      titled('*', effect_title(" Variance ratios & correlations for RE", k, n), n.size() + 48);
      ratio_rows(k);
    }
  static const FFormat eig("(i3,5x,a,(t20,10g13.6))");
  for (int32_t k = 0; k <= kr; ++k) {
    if (k == 0) titled('*', " Eigenvalues for Residual ", 31);
    else {
      const std::string n = rtrim(model.krandom(k));
      titled('*', effect_title(" Eigenvalues for RE", k, n), n.size() + 31);
    }
    for (int32_t i = 1; i <= order(k); ++i) {
      std::vector<FArg> a{i, "E.value "};
      for (int32_t r = 0; r <= runs(); ++r) a.emplace_back(p.eigall(i, k, r));
      lines(eig, a);
    }
  }
}

}  // namespace penpooling_detail

}  // namespace tvn
