// Residual-variance classes of random regressions: every level of the
// residual's control variable gets its class, by the residual model "HOM"
// (one class), "HET" (classes as intervals of the control variable) or
// "IND" (classes read from a file); then the basis functions are evaluated.
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

#include "common/filenames.h"
#include "common/freeread.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/options.h"
#include "common/units.h"
#include "data/scan.h"

namespace tvn {

namespace {

// The next n integers of the file, read over as many lines as needed; the
// rest of the last line is ignored. False on a read error or the end.
bool read_ints(std::ifstream& in, int n, int32_t* v, int64_t& lineno) {
  std::string line;
  int got = 0;
  while (got < n) {
    if (!read_text_line(in, line, rtrim(filenames.me_varfile), lineno++)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    FreeReader r(line);
    while (got < n) {
      const ReadStatus s = r.next(v[got]);
      if (s == ReadStatus::end) {
        if (line.find('/') != std::string::npos) return false;
        break;
      }
      if (s != ReadStatus::ok) return false;
      ++got;
    }
  }
  return true;
}

void het_classes(int32_t nres, int32_t c) {
  auto& m = model;
  for (int32_t i = 1; i <= nres; ++i) {
    const int32_t v = levels.mm_codes(i, c);
    for (int32_t s = 1; s <= m.rr_resteps; ++s)
      if (m.me_range(1, s) <= v && v <= m.me_range(2, s)) {
        m.me_runno(i) = s;
        break;
      }
  }
  int last = 0;
  for (int32_t i = 1; i <= nres && last < 124; ++i) {
    if (m.me_runno(i) != -1) continue;
    errl(++last, ff("Definition of ME variance function incomplete"));
    errl(++last, ff("  ... no interval found for value ", levels.mm_codes(i, c)));
  }
  if (last > 0) write_errlines(1, last, true);
}

void ind_classes(int32_t nres, int32_t c) {
  auto& m = model;
  const std::string& name = filenames.me_varfile;
  require_regular_input(rtrim(name), "ME variances file");
  std::ifstream in(name);
  if (!in.is_open()) {
    errl(1, ff("Error opening file with running no.s for ME variances : ", "\"", rtrim(name), "\""));
    write_errlines(1, 1, true);
  }
  int64_t lineno = 0;
  for (int32_t i = 1; i <= nres; ++i) {
    const int32_t v = levels.mm_codes(i, c);
    int32_t got[2] = {0, 0};
    const bool ok = read_ints(in, 2, got, lineno);
    if (ok && options.details) screen() << ff("mm2ages", i, v, got[0], got[1]) << '\n';
    errl(1, ff("Error reading running no.s for ME variances"));
    if (!ok) {
      errl(2, ff("   ... current level no.", i, v));
      write_errlines(1, 2, true);
    }
    if (got[0] != v) {
      errl(2, ff("   ... levels do not match", i, v, got[0]));
      write_errlines(1, 2, true);
    }
    if (got[1] < 1 || got[1] > m.rr_resteps) {
      errl(2, ff("   ... running no. out of range", i, v, got[1], m.rr_resteps));
      write_errlines(1, 2, true);
    }
    errl(1, "");
    m.me_runno(i) = got[1];
  }
}

}  // namespace

void mm2ages() {
  auto& m = model;
  const int32_t c = m.kkmeta(0);
  const int32_t nres = c >= 1 && c <= levels.mm_nlev.ubound() ? levels.mm_nlev(c) : 0;
  alloc_or_stop("all me_run", [&] {
    m.me_runno.alloc(nres);
  });
  const std::string rv = rtrim(m.rr_resvar);
  if (rv == "HET") {
    m.me_runno.fill(-1);
    het_classes(nres, c);
  } else if (rv == "IND") {
    m.me_runno.fill(-1);
    ind_classes(nres, c);
  } else {
    m.me_runno.fill(1);
  }
  phimatrix();
}

}  // namespace tvn
