// G-inverse (or G) of the genotyped animals for the back-solving of SNP
// effects: the G-inverse file of the "BSOLVE-SNP" line ("GRMInv.dat"), the general inverse of the back-solved effect when
// every animal is genotyped, or "GRM.dat".
#include <cerrno>
#include <cstring>
#include <filesystem>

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

void read_grm_text(const std::string& name, int32_t n, Mat<double>& g) {
  LineReader in;
  if (const int e = in.open(name); e != 0) {
    errl(1, ff("Backsolving for SNP effects: cannot open ", dq(name), ": ", std::strerror(e)));
    write_errlines(1, 1, true);
  }
  std::string_view line;
  while (in.next(line)) {
    FreeReader r(line);
    int32_t i = 0, j = 0;
    double v = 0;
    const ReadStatus si = r.next(i);
    if (si == ReadStatus::end) continue;  // a blank line
    if (si != ReadStatus::ok || r.next(j) != ReadStatus::ok || r.next(v) != ReadStatus::ok)
      bad_grm(name, in.line_no(), "cannot read \"row column value\"");
    if (i < 1 || i > n || j < 1 || j > n)
      bad_grm(name, in.line_no(), ff("row", i, " or column", j, " outside 1 ..", n, " (genotyped animals)"));
    g(i, j) = v;
    g(j, i) = v;
  }
  in.close();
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
