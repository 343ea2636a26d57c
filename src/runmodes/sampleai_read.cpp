// Input of the two AI matrices of the sampling run, checked against the
// best point and the model of the parameter file.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/aifile.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/units.h"
#include "runmodes/sampleai.h"

namespace tvn {

namespace {

void open_ai(AiFileReader& in, const std::string& name) {
  const int err = in.open(name);
  if (err != 0) file_open_failed(name, err, false, "file");
}

[[noreturn]] void read_error(const std::string& name, const AiFault& f, int32_t n) {
  errl(1, ff("Some error reading from \"", name, "\""));
  if (f.kind == AiFault::Kind::twice)
    errl(2, ff(" ... element", f.i, f.j, " given twice"));
  else if (f.kind == AiFault::Kind::outside)
    errl(2, ff(" ... element", f.i, f.j, " outside the matrix, limit=", n));
  else
    errl(2, ff(" ... trying to read element", f.i, f.j, " limit=", n));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// Line 1 (and 2) of the file; without a heading the order from the element
// lines, each echoed with echo set.
void read_heading(AiFileReader& in, bool echo) {
  if (!in.read_head()) {
    errl(1, ff("Some error reading from \"", in.name(), "\""));
    errl(2, ff(in.has_heading() ? " ... line 2 must hold the log likelihood and the number of elements"
                                : " ... line 1 must hold the log likelihood"));
    write_errlines(1, 2, true);
  }
  in.scan_order([&](int32_t i, int32_t j) {
    if (echo) screen() << ff("AvInfoParms", i, j, i) << '\n';
  });
}

void check_logl(double logl, const std::string& from, bool pars) {
  if (std::abs(logl - estimates.xbest) <= numbers.small) return;
  errl(1, ff(pars ? "SampleAI: Mismatch in likelihood values!" : "Mismatch in likelihood values!"));
  errl(2, ff(" ... from \"BestPoint\"", estimates.xbest));
  errl(3, ff(" ... from \"", from, "\"", logl));
  errl(4, ff("These two files must be output from the same run"));
  write_errlines(1, 4, true);
}

// The parameterisation line of matrix k: form (8 columns), log flag (2
// columns), then the pivot order in 3 columns each, 40 to a line, on as many
// lines as it takes. False when the file ends or a field cannot be read.
bool read_paraline(AiFileReader& in, int32_t k) {
  auto& e = estimates;
  std::string line;
  do {
    if (!in.next_line(line)) return false;
  } while (rtrim(line.substr(0, std::min<size_t>(8, line.size()))).empty());
  const std::string padded = padto(line, 10 + 3 * 40);
  e.para_form(k) = padded.substr(0, 8);
  const std::string flag = rtrim(padded.substr(8, 2));
  const char c = flag.empty() ? ' ' : flag.back();
  if (c != 'T' && c != 't' && c != 'F' && c != 'f') return false;
  e.logdiagonals(k) = c == 'T' || c == 't';
  const int64_t n = e.index.extent(1);
  std::string fields = padded.substr(10);
  for (int64_t i = 1; i <= n; ++i) {
    if (i > 1 && (i - 1) % 40 == 0) {
      if (!in.next_line(line)) return false;
      fields = padto(line, 3 * 40);
    }
    const std::string f = fields.substr(static_cast<size_t>(3 * ((i - 1) % 40)), 3);
    // a blank field reads as 0, as the entries beyond the order of a smaller matrix are
    int32_t v = 0;
    if (!rtrim(f).empty() && FreeReader(f).next(v) != ReadStatus::ok) return false;
    e.index(i, k) = v;
  }
  return true;
}

}  // namespace

void read_aicovs(std::vector<double>& a) {
  const std::string name = rtrim(filenames.aicovsfile);
  AiFileReader in;
  open_ai(in, name);
  read_heading(in, false);
  check_logl(in.logl(), name, false);
  const int32_t n = estimates.nsigs;
  if (in.order() != n) {
    errl(1, ff("No. of covariance components disagree!"));
    errl(2, ff(" ... from parameter file/model =", n));
    errl(3, ff(" ... from \"AvInfoCovs\"         =", in.order()));
    write_errlines(1, 3, true);
  }
  AiFault f;
  if (!in.read_elements(n, a, f)) read_error(name, f, n);
  screen() << ff("Have read AI matrix COVARIANCES for", n, " components") << '\n';
}

void read_aipars(std::vector<double>& a) {
  auto& e = estimates;
  const std::string name = rtrim(filenames.aiparsfile);
  AiFileReader in;
  open_ai(in, name);
  read_heading(in, options.details);
  const int32_t n = e.nparm;
  if (in.order() != n) {
    errl(1, ff("SampleAI: no. of parameters disagree!"));
    errl(2, ff("  ... value from \"AvInfoParms\"        =", in.order()));
    errl(3, ff("  ... value worked out from .par file =", n));
    write_errlines(1, 3, true);
  }
  check_logl(in.logl(), "AvInfoPars", true);
  AiFault f;
  if (!in.read_elements(n, a, f)) read_error(name, f, n);
  std::string skipped;
  in.next_line(skipped);
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    if (!read_paraline(in, k)) {
      errl(1, ff("Error reading add. information for --sample from\"", name, "\""));
      errl(2, ff("  ... try running one more iterate: -c --aireml1 "));
      write_errlines(1, 2, true);
    }
    std::string l = ff(k, " ", e.para_form(k), static_cast<bool>(e.logdiagonals(k)));
    for (int64_t i = 1; i <= e.index.extent(1); ++i) l += ff_item(e.index(i, k));
    screen() << l << '\n';
  }
  screen() << ff("Have read AI matrix PARAMETERS for", n, " components") << '\n';
}

}  // namespace tvn
