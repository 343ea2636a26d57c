// G-inverse (or G) of the genotyped animals for the back-solving of SNP
// effects: the G-inverse file of the "BSOLVE-SNP" line ("GRMInv.dat"), the general inverse of the back-solved effect when
// every animal is genotyped, or "GRM.dat".
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/s1stepbacksol.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "mme/mme.h"
#include "snp/backsolve.h"

namespace tvn {

namespace {

[[noreturn]] void bad_grm(const std::string& name, int64_t line, std::string_view why) {
  errl(1, ff("Backsolving for SNP effects: file ", dq(name), ", line", static_cast<int32_t>(line)));
  errl(2, ff("... ", why));
  write_errlines(1, 2, true);
  stoptavrin();
}

// Every genotyped animal needs a positive diagonal element.
void check_diagonal(const std::string& name, const Mat<double>& g) {
  for (int64_t i = 1; i <= g.extent(1); ++i)
    if (!(g(i, i) > 0.0)) {
      errl(1, ff("Backsolving for SNP effects: matrix ", dq(name)));
      errl(2, ff("... diagonal element of genotyped animal", static_cast<int32_t>(i), " is", g(i, i), " (must be positive)"));
      write_errlines(1, 2, true);
    }
}

}  // namespace

namespace {

// One element line "row column value" of a matrix file, with the two
// animal IDs after them that the H-inverse run writes, or none (a comment
// may follow); false for a blank line. Anything else stops the run naming
// the file, the line and what it holds.
bool grm_element(const std::string& name, const LineReader& in, std::string_view line, int32_t& i, int32_t& j,
                 double& v) {
  FreeReader r(line);
  const ReadStatus si = r.next(i);
  if (si == ReadStatus::end) return false;  // a blank line
  if (si != ReadStatus::ok || r.next(j) != ReadStatus::ok || r.next(v) != ReadStatus::ok)
    bad_grm(name, in.line_no(), "cannot read \"row column value\" from " + dq(rtrim(line)));
  const auto done = [&] { return r.skip() == ReadStatus::end || r.last().starts_with('#'); };
  if (done()) return true;
  FreeReader ids(line);
  ids.skip();
  ids.skip();
  ids.skip();
  int32_t a = 0, b = 0;
  const auto after = [&] { return ids.skip() == ReadStatus::end || ids.last().starts_with('#'); };
  if (ids.next(a) == ReadStatus::ok && ids.next(b) == ReadStatus::ok && after()) return true;
  bad_grm(name, in.line_no(),
          "values after \"row column value\" other than the two animal IDs, in " +
              dq(rtrim(line.substr(std::min(line.find_first_not_of(" \t"), line.size())))));
}

}  // namespace

namespace {

// The line (0: none) and value of the first element line of the file that
// gives element (i, j) as row i, column j.
int64_t line_of_element(const std::string& name, int32_t i, int32_t j, double& v) {
  LineReader in;
  if (in.open(name) != 0) return 0;
  std::string_view line;
  int32_t a = 0, b = 0;
  while (in.next(line))
    if (grm_element(name, in, line, a, b, v) && a == i && b == j) return in.line_no();
  return 0;
}


}  // namespace

void read_grm_text(const std::string& name, int32_t n, Mat<double>& g) {
  LineReader in;
  if (const int e = in.open(name); e != 0) {
    errl(1, ff("Backsolving for SNP effects: cannot open ", dq(name), ": ", std::strerror(e)));
    write_errlines(1, 1, true);
  }
  // the positions given so far: one given twice stops the run; one given
  // in both triangles holds the same value in both
  const size_t nn = static_cast<size_t>(n) * static_cast<size_t>(n);
  std::vector<uint64_t> given((nn + 63) / 64, 0);
  const auto bit = [&](int32_t i, int32_t j) {
    const size_t p = static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * static_cast<size_t>(n);
    return std::pair<size_t, uint64_t>{p / 64, uint64_t{1} << (p % 64)};
  };
  const auto is_given = [&](int32_t i, int32_t j) {
    const auto [w, b] = bit(i, j);
    return (given[w] & b) != 0;
  };
  std::string_view line;
  int32_t i = 0, j = 0;
  double v = 0;
  while (in.next(line)) {
    if (!grm_element(name, in, line, i, j, v)) continue;
    if (i < 1 || i > n || j < 1 || j > n)
      bad_grm(name, in.line_no(), ff("row", i, " or column", j, " outside 1 ..", n, " (genotyped animals)"));
    if (is_given(i, j)) {
      double earlier = 0;
      const int64_t first = line_of_element(name, i, j, earlier);
      bad_grm(name, in.line_no(),
              "element " + std::to_string(i) + "," + std::to_string(j) + " is given twice: on line " +
                  std::to_string(first) + " (" + real_text(earlier) + ") and on this line (" + real_text(v) +
                  "); each element once");
    }
    const auto [w, b] = bit(i, j);
    given[w] |= b;
    g(i, j) = v;
  }
  in.close();
  // each element into both triangles; one given in both, the same in both
  for (int32_t c = 1; c <= n; ++c)
    for (int32_t r = c + 1; r <= n; ++r) {
      const bool lower = is_given(r, c), upper = is_given(c, r);
      if (lower && !upper) g(c, r) = g(r, c);
      if (upper && !lower) g(r, c) = g(c, r);
      if (!lower || !upper) continue;
      const double a = g(r, c), u = g(c, r);
      const double scale = std::max({std::fabs(a), std::fabs(u), std::sqrt(std::fabs(g(r, r) * g(c, c)))});
      if (std::fabs(a - u) <= 1e-9 * scale) continue;
      double x = 0;
      const int64_t la = line_of_element(name, r, c, x), lu = line_of_element(name, c, r, x);
      bad_grm(name, std::max(la, lu),
              "element " + std::to_string(r) + "," + std::to_string(c) + " is " + real_text(a) + " (line " +
                  std::to_string(la) + "), element " + std::to_string(c) + "," + std::to_string(r) + " is " +
                  real_text(u) + " (line " + std::to_string(lu) +
                  "): an element given in both triangles holds the same value in both");
    }
}

void read45_grminv(bool& ierr) {
  const int32_t k = s1stepbacksol.krndback;
  const int32_t n = singlestep.nanim22;
  Mat<double>& g = hhinverse.g22;
  const relsources_t src = analysis_relsources();
  gin45(k, src, [&](int32_t l1, int32_t l2, double v) {
    if (l1 < 1 || l1 > n || l2 < 1 || l2 > n) {
      errl(1, ff("Backsolving for SNP effects: general inverse of effect", k));
      errl(2, ff("... level", l1, " or", l2, " outside the", n, " genotyped animals"));
      write_errlines(1, 2, true);
    }
    g(l1, l2) = v;
    g(l2, l1) = v;
  });
  ierr = false;
}

void get_ginv(bool& ierr) {
  hhinverse_t& h = hhinverse;
  const int32_t n = singlestep.nanim22;
  h.g22.clear();
  alloc_g22(true);
  h.g22.fill(0.0);
  ierr = true;
  // the G-inverse file: the one named on the "BSOLVE-SNP" line, "GRMInv.dat"
  // by default
  if (rtrim(h.ff_g22inv).empty()) h.ff_g22inv = "GRMInv.dat";
  std::string source;
  // one of the two matrix files, text only
  const auto read_file = [&](const std::string& name, bool binary, std::string_view what, const char* which) {
    if (options.verbose) screen() << ff("reading ", what, " from file ", dq(name)) << '\n';
    if (binary) {
      screen() << ff("ssgwas - bin grminv ", h.ff_g22inv) << '\n';
      tvn_notyet();
    }
    read_grm_text(name, n, h.g22);
    source = name;
    ierr = false;
    s1stepbacksol.which_grm = which;
  };
  if (std::filesystem::exists(h.ff_g22inv)) {
    read_file(h.ff_g22inv, h.binfile_g22inv, "GRM-Inverse", "INV");
  } else if (singlestep.nanim11 < 1) {
    read45_grminv(ierr);
    source = "general inverse of the back-solved effect";
    s1stepbacksol.which_grm = "INV";
  }
  if (ierr) {
    h.ff_g22 = "GRM.dat";
    if (!std::filesystem::exists(h.ff_g22) || h.hlambda != 1.0) {
      h.g22.clear();
      errl(1, ff("SSGWAS: need input file with inverse of GRM ", dq(rtrim(h.ff_g22inv))));
      errl(2, ff("        or file with GRM                    ", dq(rtrim(h.ff_g22))));
      errl(3, ff("-> files do not seem to exist -- abort ssGWAS"));
      write_errlines(1, 3, false);
      return;
    }
    read_file(h.ff_g22, h.binfile_g22, "GRM", "MAT");
  }
  check_diagonal(source, h.g22);
}

}  // namespace tvn
