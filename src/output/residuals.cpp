// The residuals file: per record the residual, the fitted value and the
// observation, with the adjusted phenotype or the outlier statistics of the
// record, from a pass over the recoded data with the solutions; the sums of
// squared residuals per trait go to the screen and the summary file.
#include "output/residuals.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/inorder.h"
#include "common/likelihoods.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "common/units.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "output/estsum.h"
#include "output/output.h"
#include "recode/recode.h"

namespace tvn {

namespace {

constexpr int resid_unit = 21;
constexpr int append_unit = 22;

// Solve with the whole triangle of a packed factor: cleared for the run the
// first time the outlier statistics meet packed dense storage.
bool whole_solve = true;

std::string header(bool adjusted) {
  if (!options.aomres) {
    if (!adjusted) return fformat("(4x,a,10x,a,2(8x,a),9x,a,4x,a)", {"Residual", "Y-hat", "Observation"});
    return fformat("(4x,a,10x,a,8x,a,6x,a,2(4x,a))", {"Residual", "Y-hat", "Observation", "Adj.pheno."});
  }
  if (numbers.nq == 1)
    return fformat("(4x,a,10x,a,8x,a,8x,a,9x,a,6x,a,6x,a)",
                   {"Residual", "Y-hat", "Observation", "P_ii", " (R^{-1}e)_i", "AOMstat", "Hat_ii"});
  return fformat("(4x,a,10x,a,8x,a,8x,a,9x,a,6x,a,8x,a)",
                 {"Residual", "Y-hat", "Observation", "P_ii", " (R^{-1}e)_i", "AOMstat"});
}

// Whether no residuals can be formed in this run (its message lines
// 1..nlines filled): single-step solutions, and genetic groups in a
// reduced-rank model of more than 111 traits.
bool not_formed(int& nlines) {
  if (options.s1step || options.s2step) {
    errl(1, ff("Single step analyis: residuals & y-hat not calculated"));
    errl(2, ff("- these are available for run options --solvit or --blup"));
    errl(3, ff("- file \"", rtrim(filenames.residsfile), "\" not written"));
    nlines = 3;
    return true;
  }
  if (geneticgroups.gengroups && options.principal && numbers.nq > 111) {
    errl(1, ff("Residuals are not calculated with genetic groups in a reduced-rank model"));
    errl(2, ff("of more than 111 traits: file \"", rtrim(filenames.residsfile), "\" not written"));
    nlines = 2;
    return true;
  }
  return false;
}

void invalid_stop() {
  errl(1, ff("Residuals: residual covariance matrix not valid at the estimates"));
  errl(2, ff("- file \"", rtrim(filenames.residsfile), "\" not completed"));
  write_errlines(1, 2, true);
}

// The values of the line of one record.
enum Kind : uint8_t { three, adjusted4, aom6, aom7 };
struct Line {
  Kind kind;
  std::array<double, 7> v;
};

void append_line(const Line& l, std::string& text) {
  static const FFormat plain("(4g16.6)");
  static const FFormat aomline("(5g16.6,f12.4,g16.6)");
  const auto& v = l.v;
  switch (l.kind) {
    case three: text += plain.line({v[0], v[1], v[2]}); break;
    case adjusted4: text += plain.line({v[0], v[1], v[2], v[3]}); break;
    case aom6: text += aomline.line({v[0], v[1], v[2], v[3], v[4], v[5]}); break;
    case aom7: text += aomline.line({v[0], v[1], v[2], v[3], v[4], v[5], v[6]}); break;
  }
  text += '\n';
}

// The residuals of the subject in d (incidences in dv) into d.yvec, its
// observations first into obs; adjusted: the observations adjusted for the
// fixed effects and covariables into adj.
void subject_residuals(bool adjusted, const ddvecs_t& dv, datavecs_t& d, std::vector<double>& obs,
                       std::vector<double>& adj) {
  if (adjusted) {
    calc_residuals(true, dv, solutions.solns, d);
    for (int32_t i = 1; i <= d.nobs; ++i) {
      adj[static_cast<size_t>(i)] = d.yvec(i);
      d.yvec(i) = obs[static_cast<size_t>(i)];
    }
  }
  calc_residuals(false, dv, solutions.solns, d);
}

// The line of record i of the subject in d, residuals formed; its trait in t.
Line plain_line(bool adjusted, const datavecs_t& d, int32_t i, const std::vector<double>& obs,
                const std::vector<double>& adj, int32_t& t) {
  t = numbers.nq > 1 ? d.ynq(i) : 1;
  const double m = options.ycenter ? means.tr_xbar(t) : 0.0;
  const double o = obs[static_cast<size_t>(i)] + m;
  const double e = d.yvec(i);
  if (adjusted) return {adjusted4, {e, o - e, o, adj[static_cast<size_t>(i)] + m}};
  return {three, {e, o - e, o}};
}

// Texts of tiles 0, 1, ... handed in from any thread in any order and
// written in tile order, each as soon as those before it are in.
class tile_writer {
 public:
  explicit tile_writer(std::ostream& out) : out_(out) {}
  void put(int64_t tile, std::string&& text) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (tile != next_) {
      waiting_.emplace(tile, std::move(text));
      return;
    }
    out_ << text;
    ++next_;
    for (auto w = waiting_.begin(); w != waiting_.end() && w->first == next_; w = waiting_.erase(w), ++next_)
      out_ << w->second;
  }
  int64_t written() const { return next_; }

 private:
  std::ostream& out_;
  std::mutex lock_;
  int64_t next_ = 0;
  std::map<int64_t, std::string> waiting_;
};

// The lines of every subject in tiles of subjects on the team, written in
// subject order; the sums of squares ss per trait added in record order.
// Multivariate models of tiled passes without outlier statistics.
void tiled_residuals(bool adjusted, std::ostream& out, std::vector<double>& ss) {
  const int32_t ns = numbers.nsubject, mobs = std::max(numbers.mobs, 1);
  auto ws = mme::subject_workers(ddvecs, residualvars, false);
  struct own_t {
    std::string text;
    std::vector<double> obs, adj;
  };
  std::vector<own_t> own(ws.size());
  for (own_t& o : own) {
    o.obs.resize(static_cast<size_t>(mobs) + 1);
    o.adj.resize(static_cast<size_t>(mobs) + 1);
  }
  tile_writer writer(out);
  const int code = mme::subject_tiles([&](datavecs_t& d, int32_t s, int thr, ordered_adds& adds) {
    auto& w = ws[static_cast<size_t>(thr)];
    own_t& o = own[static_cast<size_t>(thr)];
    if ((s - 1) % mme::subject_tile == 0) o.text.clear();
    for (int32_t i = 1; i <= d.nobs; ++i) o.obs[static_cast<size_t>(i)] = d.yvec(i);
    get_dvec_muv(0, d.icombi, w.dv, randomvars, d);
    int32_t status = 0;
    get_rinv_muv(0, d.icombi, d.nobs, status, w.rv, w.dv);
    if (status == 2) return 2;
    subject_residuals(adjusted, w.dv, d, o.obs, o.adj);
    for (int32_t i = 1; i <= d.nobs; ++i) {
      int32_t t = 1;
      const Line l = plain_line(adjusted, d, i, o.obs, o.adj, t);
      append_line(l, o.text);
      adds.add(ss[static_cast<size_t>(t - 1)], l.v[0] * l.v[0]);
    }
    // subject_tiles works each tile on one thread, its subjects in order
    if (s % mme::subject_tile == 0 || s == ns) writer.put((s - 1) / mme::subject_tile, std::move(o.text));
    return 0;
  });
  if (code == 2) invalid_stop();
  if (writer.written() != (ns + mme::subject_tile - 1) / mme::subject_tile) stop_tag("residuals: tiles not written");
}

}  // namespace

void write_residuals(bool adjusted) {
  if (options.aomres) {
    // the statistics rest on the Cholesky factor at the estimates; an inverse
    // held in the storage is no factor
    if (inverse_held(likelihoods)) likelihoods.current.fill(0.0);
    bool rebuilt = false, found = false, invalid = false;
    double logl = 0, m2logl = 0;
    setget_cfactor(estimates.parvec.data(), estimates.nparm, -1, rebuilt, false, true, found, invalid, logl, m2logl);
    if (invalid) invalid_stop();
  }
  write_residuals(adjusted, analysis_cfactor());
}

void write_residuals(bool adjusted, const cfactor_t& factor) {
  int nlines = 0;
  if (not_formed(nlines)) {
    write_errlines(1, nlines, false);
    return;
  }
  if (!solutions.solsave.allocated()) {
    errl(1, ff("Residuals: no solutions of the mixed model equations to form them from"));
    write_errlines(1, 1, true);
  }
  const bool aom = options.aomres;
  if (aom && densemme.how_factor == "dpptrf") whole_solve = false;
  const int32_t nq = numbers.nq;
  const std::string file = rtrim(filenames.residsfile);
  unit_open(resid_unit, file, false);
  std::ostream& out = unit(resid_unit);
  out << header(adjusted) << '\n';

  solutions.solns = solutions.solsave;
  std::vector<double> ss(static_cast<size_t>(std::max(nq, 0)), 0.0);
  const int32_t mobs = std::max(numbers.mobs, 1);
  std::vector<double> obs(static_cast<size_t>(mobs) + 1), adj(static_cast<size_t>(mobs) + 1);
  Vec<double> pdiag;
  pdiag.alloc(mobs);

  const bool iterative = options.solvitonly && !options.bluponly && !options.dense_mme;
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, iterative ? filenames.recdatfil2 : filenames.recdatfil3);
  const bool rreg = options.randreg;
  if (!rreg) dvec_combs_muv(options.principal);
  if (aom) alloc_qhq(numbers.maxnrgg);
  const bool tiled = !aom && mme::tiled_subjects();
  if (tiled) tiled_residuals(adjusted, out, ss);
  // the values of the lines of a batch of records, formatted by the threads
  // and written in record order
  std::vector<Line> batch;
  constexpr size_t batch_size = size_t{1} << 16;
  if (!tiled) batch.reserve(batch_size);
  auto flush = [&] {
    write_in_order(out, 0, static_cast<int64_t>(batch.size()) - 1,
                   [&](int64_t q, std::string& text) { append_line(batch[static_cast<size_t>(q)], text); });
    batch.clear();
  };
  datavecs_t& d = datavecs;
  for (int32_t isub = 1; isub <= numbers.nsubject && !tiled; ++isub) {
    get_recdata(isub, 52, 53);
    const int32_t nobs = d.nobs;
    for (int32_t i = 1; i <= nobs; ++i) obs[static_cast<size_t>(i)] = d.yvec(i);
    if (rreg) {
      bool nodep = false;
      get_dvec_rreg(options.principal);
      get_rinv_rreg(isub, 0, false, true, false, nodep);
    } else {
      int32_t status = 0;
      get_dvec_muv(0, d.icombi);
      get_rinv_muv(0, d.icombi, nobs, status);
      if (status == 2) invalid_stop();
    }
    if (options.weighted) scale_obs(0, isub);
    subject_residuals(adjusted, ddvecs, d, obs, adj);
    if (aom) calc_pdiag(factor, whole_solve, pdiag);
    for (int32_t i = 1; i <= nobs; ++i) {
      int32_t t = 1;
      Line l = plain_line(adjusted, d, i, obs, adj, t);
      if (aom) {
        const double e = d.yvec(i);
        double r = 0;
        if (ddvecs.rdiag) r = ddvecs.zdia(i) * d.yvec(i);
        else if (ddvecs.rblock) block_column(ddvecs, ddvecs.zblk, i, [&](int32_t j, double z) { r += z * d.yvec(j); });
        else
          for (int32_t j = 1; j <= nobs; ++j) r += ddvecs.zig(j, i) * d.yvec(j);
        const double p = pdiag(i);
        const double stat = p >= numbers.zero ? r / std::sqrt(p) : 0.0;
        const auto& zz = residualvars.zzdiag;
        const bool diag = zz.allocated() && d.icombi >= zz.lbound() && d.icombi <= zz.ubound() && zz(d.icombi);
        if (diag) {
          const double s = 1.0 / zig_ii(ddvecs, i);
          l = {aom7, {e, l.v[1], l.v[2], p, r, stat, s * (1.0 - s * p)}};
        } else {
          l = {aom6, {e, l.v[1], l.v[2], p, r, stat}};
        }
      }
      batch.push_back(l);
      ss[static_cast<size_t>(t - 1)] += l.v[0] * l.v[0];
    }
    if (batch.size() >= batch_size) flush();
  }
  flush();
  unit_close(resid_unit);
  deall_recdata(52, 53);
  if (aom) {
    sparse.qhq.clear();
    sparse.row.clear();
    sparse.lrow.clear();
  }

  std::vector<FArg> items{"SS residuals"};
  for (double s : ss) items.emplace_back(s);
  const FFormat sumfmt("(1x,a,(8g14.6))");
  for (const std::string& l : sumfmt.lines(items)) screen() << l << '\n';
  items[0] = FArg(" SS residuals");
  const std::vector<std::string> sl = sumfmt.lines(items);
  // added to this run's summary: the open one, or one written already (the
  // start of the run removed an earlier run's). A run whose summary is still
  // to come does not begin the file with this line, which the summary would
  // replace: killed in between, it would leave a summary of nothing.
  const bool open = unit_isopen(sum_unit);
  if (!open && !options.bluponly && !std::filesystem::is_regular_file(rtrim(filenames.estfile))) return;
  const int u = open ? sum_unit : append_unit;
  if (!open) unit_open(u, rtrim(filenames.estfile), true);
  for (const std::string& l : sl) unit(u) << l << '\n';
  if (!open) unit_close(u);
}

}  // namespace tvn
