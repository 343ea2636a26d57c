// The best point: covariance matrices at the highest log likelihood so far,
// kept in a small text file for continuation runs and later run modes.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/hhinverse.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "covariance/param.h"

namespace tvn {

namespace {

bool diag_of(int32_t k) { return model.diagonal.allocated() && model.diagonal(k); }
bool diag1_of(int32_t k) { return model.diagon1.allocated() && model.diagon1(k); }
// values of one matrix group (one step)
int32_t group_count(int32_t k) {
  const int32_t q = model.kkfit(k);
  if (diag1_of(k)) return 1;
  if (diag_of(k)) return q;
  return q * (q + 1) / 2;
}
int32_t steps_of(int32_t k) { return k == 0 && model.rr_resteps >= 2 ? model.rr_resteps : 1; }

// A real with 17 significant digits: read back, it gives the same bits.
std::string full(double v) { return edit_g(v, 26, 17); }

// blank-separated, five to a line (all on one with one_line), every value
// with 17 significant digits
void write_group(std::ostream& out, const std::vector<double>& v, bool one_line = false) {
  for (size_t i = 0; i < v.size(); ++i) {
    out << edit_e(v[i], 25, 17) << (((i + 1) % 5 == 0 && !one_line) || i + 1 == v.size() ? "\n" : "");
  }
  if (v.empty()) out << '\n';
}

}  // namespace

void write_bestgroups(std::ostream& out, bool one_line) {
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    std::vector<double> v(static_cast<size_t>(group_count(k) * steps_of(k)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = model.cov(static_cast<int64_t>(i) + 1, k);
    write_group(out, v, one_line);
  }
}

std::string bestpoint_head() {
  const auto& e = estimates;
  std::string h;
  if (options.penalize)
    h = full(e.xbest) + fmt_i(e.nparm, 6) + edit_f(penalties.ptune, 10, 3) + fmt_i(mmequations.neqns, 16) +
        full(e.xbest00) + full(e.xbest00 - e.xbest);
  else if (hhinverse.hlambda >= 0)
    h = full(e.xbest) + fmt_i(e.nparm, 6) + fmt_i(mmequations.neqns, 16) + edit_f(hhinverse.hlambda, 12, 6) +
        "  h_lambda";
  else
    h = full(e.xbest) + fmt_i(e.nparm, 6) + fmt_i(mmequations.neqns, 16);
  return h + '\n';
}

namespace {

// model.cov from the parameter vector of the best point, estimates.parbest;
// estimates.mestep left at 1.
void best_to_cov() {
  auto& e = estimates;
  model.cov.fill(0.0);
  const int32_t m = numbers.mfit;
  std::vector<double> w(static_cast<size_t>(m) * m);
  auto W = [&](int32_t i, int32_t j) { return w[(j - 1) * m + (i - 1)]; };
  auto store = [&](int32_t k, int32_t& pos, bool product) {
    // covariance matrix from the returned matrix; appended to model.cov(k)
    std::vector<double> c(static_cast<size_t>(m) * m);
    for (int32_t i = 1; i <= m; ++i)
      for (int32_t j = 1; j <= m; ++j) {
        double z = 0;
        if (product)
          for (int32_t l = 1; l <= m; ++l) z += W(i, l) * W(j, l);
        else
          z = W(i, j);
        c[(j - 1) * m + i - 1] = z;
      }
    const int32_t q = diag1_of(k) ? 1 : model.kkfit(k);
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = i; j <= q; ++j) {
        if ((diag_of(k) || diag1_of(k)) && j != i) continue;
        // a variance the best point holds at its bound 0 (its factor
        // diagonal stays at the floor of the parameterisation), and the
        // covariances of a matrix held at 0 as a whole
        const bool zero = k >= 1 && e.zero_reported && row_held_at_zero(k, i) && row_held_at_zero(k, j);
        model.cov(++pos, k) = zero ? 0.0 : c[(j - 1) * m + i - 1];
      }
  };
  auto get_cov = [&](int32_t k, int32_t& position) {
    bool failed = false;
    int32_t pos = 0;
    if (k == 0 && model.rr_resteps >= 2) {
      for (int32_t s = 1; s <= model.rr_resteps; ++s) {
        e.mestep = s;
        parvec2covs(&e.parbest(1), 0, position, m, w.data(), failed);
        chol2resvar(m, w.data());
        store(0, pos, false);
      }
      return;
    }
    parvec2covs(&e.parbest(1), k, position, m, w.data(), failed);
    if (k == 0) {
      chol2resvar(m, w.data());
      store(0, pos, false);
    } else {
      const std::string& f = e.para_form(k);
      store(k, pos, f == "Variance" || f == "Cholesky");
    }
  };
  e.mestep = 1;
  int32_t position = 0;
  get_cov(0, position);
  e.mestep = 1;
  position = e.nrparm;
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    if (residualvars.peq_model && k == residualvars.krndpeq) {
      int32_t pp = e.nrparm1;
      get_cov(k, pp);
    } else {
      get_cov(k, position);
    }
  }
  e.mestep = 1;
}

}  // namespace

namespace {
std::vector<std::vector<double>> cov_groups();
}  // namespace

void writebestpoint(int32_t which, int32_t copyunit) {
  std::string fname;
  if (which == 0) fname = rtrim(filenames.bestfile);
  else if (which == -1) fname = rtrim(filenames.loglikefile);
  else if (which == -2) {
    fname = rtrim(filenames.partbestfile);
    mmequations.neqns = 0;
  } else if (which >= 1 && which <= 999) {
    std::string num = std::to_string(which);
    fname = rtrim(filenames.bestfile) + std::string(3 - num.size(), '0') + num;
  } else {
    return;
  }
  // a continuation run starts from this file: one that cannot be written
  // stops the run, and one is never left half-written
  if (which == 0) {
    best_to_cov();
    estimates.bestgroups = cov_groups();
    // the file holds a better point yet
    if (estimates.filebest > -1e36 && !(estimates.xbest > estimates.filebest)) return;
  }
  TextOut out(fname);
  out << bestpoint_head();
  if (which != 0) best_to_cov();
  write_bestgroups(out);
  if (copyunit != 0 && unit_isopen(std::abs(copyunit))) write_bestgroups(unit(std::abs(copyunit)));
  out.close();
}

namespace {

// The file in the layout of the best point being read ("BestPoint", or the
// blocks of another file) and its lines read so far, for the messages.
std::string bp_name;
int64_t bp_lines = 0;

bool next_line(std::istream& in, std::string& line) {
  return read_text_line(in, line, bp_name, ++bp_lines);
}

// The matrix groups k = 0..krand from in, into slot; false (after the
// lines of a failed read) when a group is short or a value is not a number.
bool read_groups(std::istream& in, int32_t unitno, std::vector<std::vector<double>>& slot, int32_t& kfail,
                 bool quiet = false) {
  const int32_t kr = numbers.krand;
  slot.assign(kr + 1, {});
  std::string line;
  for (int32_t k = 0; k <= kr; ++k) {
    const int32_t want = group_count(k) * steps_of(k);
    auto& v = slot[k];
    while (static_cast<int32_t>(v.size()) < want) {
      if (!next_line(in, line)) break;
      FreeReader r(line);
      double z;
      ReadStatus st = ReadStatus::ok;
      while (static_cast<int32_t>(v.size()) < want && (st = r.next(z)) == ReadStatus::ok) v.push_back(z);
      if (static_cast<int32_t>(v.size()) < want && st != ReadStatus::end) break;
      // each group starts on a new line: values left on this one do not fit
      if (static_cast<int32_t>(v.size()) == want && r.next(z) != ReadStatus::end) {
        v.push_back(z);
        break;
      }
    }
    if (static_cast<int32_t>(v.size()) != want) {
      std::string l = ff(k, want);
      for (double z : v) l += ff(z);
      if (!quiet) screen() << l << '\n';
      kfail = k;
      return false;
    }
    if (options.details && !quiet) screen() << ff(bp_name + ": succesfully read covs for RE", k, unitno) << '\n';
  }
  return true;
}

// The groups into comps and model.cov, residual steps one after the other.
void take_groups(const std::vector<std::vector<double>>& slot, double* comps) {
  for (int32_t c = 0; c < estimates.nsigz; ++c) comps[c] = 0.0;
  model.cov.fill(0.0);
  int32_t c = 0;
  for (size_t k = 0; k < slot.size(); ++k)
    for (size_t i = 0; i < slot[k].size(); ++i) {
      model.cov(static_cast<int64_t>(i) + 1, static_cast<int64_t>(k)) = slot[k][i];
      if (c < estimates.nsigz) comps[c++] = slot[k][i];
    }
  estimates.mestep = model.rr_resteps < 1 ? 1 : model.rr_resteps + 1;
}

// A file that does not fit: the reason, and nothing taken from it; the best
// log likelihood so far is kept. Returns false (nothing read).
bool ignored(const std::string& why, const std::string& code, int32_t k) {
  errl(1, ff("Encountered some sort of error in reading \"" + bp_name + "\""));
  errl(2, ff(" ... error code ", code, "  random effect", k));
  errl(3, why);
  if (options.aisample_only) {
    errl(4, ff(" ... --sample needs BestPoint from previous run"));
    write_errlines(1, 4, true);
  }
  errl(4, ff(" ... all input from this file ignored "));
  write_errlines(1, 4, false);
  return false;
}

// The groups of model.cov, as the file holds them.
std::vector<std::vector<double>> cov_groups() {
  std::vector<std::vector<double>> slot(static_cast<size_t>(numbers.krand) + 1);
  for (int32_t k = 0; k <= numbers.krand; ++k)
    for (int32_t i = 1; i <= group_count(k) * steps_of(k); ++i) slot[k].push_back(model.cov(i, k));
  return slot;
}

// The log L and the groups of the best-point file, without a message;
// false when it is missing or does not fit the analysis.
bool file_point(double& xl, std::vector<std::vector<double>>& slot) {
  bp_name = rtrim(filenames.bestfile);
  std::ifstream in(bp_name);
  std::string line;
  bp_lines = 0;
  int32_t nfound = 0, kfail = 0;
  if (!in || !next_line(in, line)) return false;
  FreeReader r(line);
  if (r.next(xl) != ReadStatus::ok || r.next(nfound) != ReadStatus::ok || nfound != estimates.nparm) return false;
  if (!read_groups(in, 11, slot, kfail, true)) return false;
  while (next_line(in, line))
    if (FreeReader(line).skip() != ReadStatus::end) return false;
  return true;
}

void report_read(double xlike, bool report) {
  if ((report && !options.terse) || options.details) {
    screen() << " \"" << bp_name << "\" from previous run  successfully read\n";
    screen() << ff("Maximum of log L (so far) =", xlike) << '\n';
  }
}

}  // namespace

bool readbestpoint(std::istream& in, const std::string& name, double* comps, double& xlike, bool report) {
  bp_name = name;
  bp_lines = 1;  // the caller has read line 1
  std::vector<std::vector<double>> slot;
  int32_t kfail = 0;
  if (!read_groups(in, -1, slot, kfail))
    return ignored(" ... a group of values is short or holds more than its matrix", "read", kfail);
  // the caller has read line 1: no log L here
  xlike = -1e36;
  report_read(xlike, report);
  take_groups(slot, comps);
  estimates.xbest = xlike;
  return true;
}

bool readbestpoint(int32_t unitno, double* comps, double& xlike, bool report) {
  if (unitno <= 0) stop_tag("readbestpoint unit");  // an open file is read through its stream
  const std::string fname = rtrim(filenames.bestfile);
  bp_name = fname;
  if (!std::filesystem::exists(fname)) {
    errl(1, ff("TAVRIN input file specified does not exist/not found"));
    errl(2, ff("Looking for the ", "BEST", " file ", "\"" + fname + "\""));
    write_errlines(1, 2, false);
    return false;
  }
  std::ifstream in(fname);
  std::string line;
  bp_lines = 0;
  if (!in || !next_line(in, line)) return ignored(" ... the first line cannot be read", "open/read", -9);
  double xl = 0;
  int32_t nfound = 0;
  {
    FreeReader r(line);
    if (r.next(xl) != ReadStatus::ok || r.next(nfound) != ReadStatus::ok)
      return ignored(" ... the first line does not hold log L and the number of parameters", "read", -9);
  }
  if (!options.bestonly && estimates.nparm >= 1 && estimates.nparm != nfound) {
    errl(1, ff("Reading \"BestPoint\" - Mismatch in no. of parameters!"));
    errl(2, ff("No. of parameters expected =", estimates.nparm));
    errl(3, ff("No. of parameters found    =", nfound));
    errl(4, ff(" ... ignoring input from this file !!!"));
    if (!options.daredevil && !options.pexil) {
      write_errlines(1, 4, false);
      return false;
    }
    screen() << ff("Best OverRide: ignoring diff in no. of parameters", nfound, estimates.nparm) << '\n';
  }
  std::vector<std::vector<double>> slot;
  int32_t kfail = 0;
  if (!read_groups(in, unitno, slot, kfail))
    return ignored(" ... a group of values is short or holds more than its matrix", "read", kfail);
  // values beyond the last group: a file of another model
  while (next_line(in, line)) {
    FreeReader r(line);
    double z;
    if (r.next(z) != ReadStatus::end)
      return ignored(" ... more values than the covariance matrices of this model hold", "read",
                     numbers.krand);
  }
  xlike = xl;
  report_read(xlike, report);
  take_groups(slot, comps);
  estimates.xbest = xlike;
  return true;
}

void best_covs(double* comps) {
  if (estimates.bestgroups.empty()) {
    best_to_cov();
    estimates.bestgroups = cov_groups();
  }
  take_groups(estimates.bestgroups, comps);
}

void bestpoint_covs(double* comps) {
  best_to_cov();
  const std::vector<std::vector<double>> slot = cov_groups();
  // checked against the file, which a continuation run starts from
  double xl = 0;
  std::vector<std::vector<double>> infile;
  if (!file_point(xl, infile) || xl != estimates.xbest || infile != slot) {
    errl(1, ff("Warning: file \"" + rtrim(filenames.bestfile) + "\" does not hold the best point of this run"));
    errl(2, ff(" ... it is written again from the best point this run holds"));
    write_errlines(1, 2, false);
    writebestpoint(0, 0);
  }
  take_groups(slot, comps);
}

}  // namespace tvn
