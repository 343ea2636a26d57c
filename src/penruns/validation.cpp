// Validation run: the log likelihood, without penalty, of the data of this
// run at the estimates of every tuning factor that penalised runs stored in
// "PenBestPoints.dat". The end of the file ends the run; a block that cannot
// be read whole, or whose matrices do not fit this model, stops it.
#include <fstream>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "covariance/covariance.h"
#include "covariance/param.h"
#include "estimation/likefns.h"
#include "penruns/penruns.h"

namespace tvn {

namespace {

[[noreturn]] void bad_block(const std::string& name, int32_t n, const std::string& what, double tf, bool with_tf) {
  errl(1, ff("Validation run: Error reading block", n, " of file ", "\"" + name + "\""));
  errl(2, what);
  errl(3, with_tf ? ff("                Tuning factor no.", n, tf) : ff(" ... the run stops; the lines written so far stay"));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

// The next line that holds anything; false at the end of the file.
bool next_record(std::istream& in, std::string& line, const std::string& name, int64_t& lineno) {
  while (read_text_line(in, line, name, ++lineno))
    if (line.find_first_not_of(" \t\r") != std::string::npos) return true;
  return false;
}

}  // namespace

void validation() {
  const std::string name = rtrim(filenames.bendfile3), out = rtrim(filenames.bendfile4);
  std::ifstream in(name);
  if (!in) {
    errl(1, ff("Validation run: Error opening ", "\"" + name + "\""));
    write_errlines(1, 1, true);
  }
  options.penalize = false;
  penalties.ptune = 0.0;
  auto& e = estimates;
  int32_t n = 0;
  int64_t lineno = 0;
  std::string line;
  while (next_record(in, line, name, lineno)) {
    // first record: tuning factor, penalised and unpenalised log L, scale
    double v[4] = {0, 0, 0, 0};
    {
      FreeReader r(line);
      int got = 0;
      ReadStatus st = ReadStatus::ok;
      double z = 0.0;
      while ((st = r.next(z)) == ReadStatus::ok) {
        if (got < 4) v[got] = z;
        ++got;
      }
      if (st != ReadStatus::end || got != 4)
        bad_block(name, n + 1, ff(" ... its first record does not hold the tuning factor, two log L and the scale"), 0,
                  false);
    }
    const double tf = v[0], penl = v[1], unpenl = v[2];
    ++n;
    if (e.parvec.allocated()) e.parvec.fill(0.0);
    if (e.covvec.allocated()) e.covvec.fill(0.0);
    model.cov.fill(0.0);
    std::vector<double> comps(static_cast<size_t>(std::max(e.nsigz, 1)));
    double xlike = 0.0;
    readbestpoint(in, name, comps.data(), xlike, false);
    // the reader leaves -1e36 only when every matrix of the model was read
    if (xlike != -1e36) bad_block(name, n, ff("Validation run: Error reding cov. matrices"), tf, true);
    covs2parvec(false);
    double m2 = 0.0, logl = 0.0;
    call_loglike(&e.parvec(1), e.nparm, m2, logl, -2);
    const std::string l = fformat("(i4,f10.3,3f20.4)", {n, tf, logl, penl, unpenl});
    append_text_file(out, l + '\n');
    screen() << l << '\n';
  }
  tavrindone();
}

}  // namespace tvn
