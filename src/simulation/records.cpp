// The simulated records of a subject: the residuals of its records drawn
// jointly from their covariance matrix, the random effects of each record
// added (in random regression through the basis functions at the record's
// level of the control variable), the trait mean on top, and the data
// record written with the simulated value and its components.
#include <algorithm>
#include <string>
#include <vector>

#include "common/combinations.h"
#include "common/datafile.h"
#include "common/datavecs.h"
#include "common/freefmt.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/phimat.h"
#include "common/residualvars.h"
#include "covariance/covinv.h"
#include "data/data.h"
#include "simulation/simrun.h"
#include "simulation/simulation.h"

namespace tvn {

// Fills r row by row along the upper triangle, the order in which jvvninitial expects it. For
// traits 1, 2, 1 at levels 4, 4, 7 only the first pair has a covariance; both pairs with the third
// record are 0.
void rr_residual_matrix(int32_t n, const int32_t* trait, const int32_t* level, const int32_t* cls,
                        const Mat<double>& eevec, int32_t nq, bool repeat_rr0, std::span<double> r) {
  if (static_cast<int64_t>(r.size()) < int64_t{n} * (n + 1) / 2) stop_tag("rr_residual_matrix: matrix");
  size_t pos = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t ti = trait[i], ci = level[i], si = cls[i];
    r[pos++] = eevec(ihmssf(ti, ti, nq), si);
    for (int32_t j = i + 1; j < n; ++j) {
      const int32_t tj = trait[j];
      double v = 0.0;
      // The class of the row's record serves for the pair, which is sound because equal levels
      // have equal classes. With repeat_rr0 two records of one trait at one level get 0, which
      // keeps the matrix from becoming singular.
      if (level[j] == ci && !(repeat_rr0 && tj == ti)) v = eevec(ihmssf(ti, tj, nq), si);
      r[pos++] = v;
    }
  }
}

namespace sim {

// The running number itself is the code when no renumbering is stored for the trait.
int32_t trait_code(int32_t t) {
  const auto& o = datafile.iq_oldno;
  return o.allocated() && t <= o.ubound() && o(t) >= 1 ? o(t) : t;
}

void SimRun::set_sigres_muv() {
  const int32_t K = model.kkfit(0), nq = numbers.nq;
  alloc_or_stop("setsigres", [&] {
    sigte.alloc(K, K);
    sigpe.alloc(K, K);
  });
  const std::vector<double> s = half_stored(0);
  // Expanded to a full symmetric matrix, both triangles filled, since get_sigres is handed the
  // plain array.
  for (int32_t i = 1; i <= K; ++i)
    for (int32_t j = i; j <= K; ++j) sigte(i, j) = sigte(j, i) = s[static_cast<size_t>(ihmssf(i, j, K) - 1)];
  if (!residualvars.peq_model) return;
  const int32_t k = residualvars.krndpeq, n = model.kkfit(k);
  const std::vector<double> p = half_stored(k);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      // When the matrix covers fewer traits than the model, its rows are mapped to running traits:
      // with n = 2 of nq = 3 and kqrun giving 1 and 3, element (1, 2) goes to sigpe(1, 3).
      const int32_t a = n == nq ? i : model.kqrun(i, k), b = n == nq ? j : model.kqrun(j, k);
      sigpe(a, b) = sigpe(b, a) = p[static_cast<size_t>(ihmssf(i, j, n) - 1)];
    }
}

void SimRun::set_sigres_rreg() {
  const std::string kind = rtrim(model.rr_resvar);
  if (kind != "HOM" && kind != "HET" && kind != "IND") stop_tag("FUN not yet");
  const int32_t q = model.kkfit(0), steps = std::max(model.rr_resteps, 1), nh = q * (q + 1) / 2;
  auto& ev = residualvars.eevec;
  alloc_or_stop("eevsim", [&] { ev.alloc(nh, steps); });
  // the matrices of the steps stand one after another in the residual's column
  for (int32_t s = 1; s <= steps; ++s)
    for (int32_t p = 1; p <= nh; ++p) ev(p, s) = model.cov(int64_t{s - 1} * nh + p, 0);
}

// Mirrors subject_done value for value: same order, same options, one call of record() for each
// put. A change on one side alone would shift everything read after it.
void SimRun::read_structure() {
  auto& d = datavecs;
  RecReader& in = structure_in;
  const auto record = [&] {
    if (!in.next()) stop_tag("recoded5.bin: fewer records than written");
  };
  record();
  nlines = in.get<int32_t>();
  const int32_t n = in.get<int32_t>();
  // Checked before any array is filled, because they have room for mobs records.
  if (n < 0 || n > mobs) stop_tag("recoded5.bin: subject size");
  d.nobs = n;
  const auto take = [&](auto& a, int64_t per) { in.get(a.data(), static_cast<size_t>(per * n)); };
  in.get(nrectr.data(), static_cast<size_t>(numbers.nq));
  take(d.iraand, d.iraand.extent(1));
  take(ifxlev, ifxlev.extent(1));
  take(d.ynq, 1);
  if (options.randreg) {
    record();
    take(d.imeta, d.imeta.extent(1));
  }
  if (options.socialint) {
    record();
    take(d.igroup, 1);
  }
  if (options.carry_tvar) {
    record();
    take(residualvars.iitime, 1);
  }
}

// Passes over skipped records so that the data file stays in step with the stored structure, which
// counted kept records alone. The trait found here is dropped; callers take it from the structure.
void SimRun::next_record() {
  int32_t t = 0;
  for (;;) {
    const DatRec got = read_datrec(data_unit, datrec, t);
    if (got == DatRec::used) return;
    if (got == DatRec::end) {
      errl(1, ff("Simulation: the data file ends before the records found in its first pass"));
      errl(2, ff("... at data record no.", datafile.ndatrec, " - was the file changed during the run?"));
      write_errlines(1, 2, true);
    }
  }
}

std::string SimRun::record_line(int32_t t) const {
  // with trait codes the code of the data leads, as the data file has it
  const bool coded = !all_traits_layout();
  // With a leading trait code the first data column is replaced by that code: for ndatcol = 6 the
  // line has the code, columns 2 to 6, and then the components 0 to mrand.
  const int32_t c0 = coded ? 2 : 1, c1 = coded ? datafile.ndatcol(t) : ncolmax;
  const int32_t mrand = numbers.mrand;
  if (simfmt) {
    std::vector<FArg> a;
    a.reserve(static_cast<size_t>(c1 + mrand + 2));
    if (coded) a.emplace_back(trait_code(t));
    for (int32_t c = c0; c <= c1; ++c) a.emplace_back(datrec(c));
    for (int32_t j = 0; j <= mrand; ++j) a.emplace_back(compsim(j));
    std::string s;
    try {
      // One record may fill several lines of the format; each gets its own line end.
      for (const std::string& l : simfmt->lines(a)) s += l + '\n';
    } catch (const fformat_error& x) {
      errl(1, ff("Output FORMAT for simulated data does not fit a simulated record: ", simfmt->text()));
      errl(2, ff("   -> ", x.what()));
      write_errlines(1, 2, true);
    }
    return s;
  }
  // free format: every value reads back exactly as it was computed
  std::string s;
  if (coded) append_real(s, trait_code(t));
  for (int32_t c = c0; c <= c1; ++c) append_real(s, datrec(c));
  for (int32_t j = 0; j <= mrand; ++j) append_real(s, compsim(j));
  s += '\n';
  return s;
}

void SimRun::emit(int32_t t) {
  if (options.socialint) {
    social_out.put(t, datrec.vec(), compsim.vec());
    return;
  }
  out << record_line(t);
}

// Sums coefficient times basis function at the record's level of the control variable.
// Coefficients of the traits stand one after another within a level, so o skips those of earlier
// traits: with ksfit of 3 and 2, trait 2 uses places 4 and 5. For a joint matrix the start and
// number come from add_sigam and kzfit instead.
double SimRun::rr_value(int32_t j, int32_t t, int32_t level, int32_t r) const {
  const int32_t kk = term_matrix(j, t), set = model.kkmeta(kk);
  const int32_t c = datavecs.imeta(phimat.kkphi(1, set), r);
  const bool joint = model.ksigam.allocated() && model.ksigam(kk);
  int32_t o = 0;
  if (joint) o = model.add_sigam(j, t);
  else
    for (int32_t u = 1; u < t; ++u) o += model.ksfit(kk, u);
  const int32_t q = joint ? model.kzfit(j, t) : model.ksfit(kk, t);
  double v = 0.0;
  for (int32_t p = 1; p <= q; ++p)
    if (phimat.llphi(c, p, set)) v += rrvec(o + p, level, kk) * phimat.phi(c, p, set);
  return v;
}

// The rank asked for equals the number of records, so a singular residual matrix stops in the
// factorisation. Passing nobs as leading dimension too packs each subject into the front of the
// shared work arrays.
void SimRun::draw_residuals(int32_t nobs) {
  jvvninitial(sigsub.vec(), fac, pivtol, mask, nobs, nobs, nobs);
  correlated_draw(fac, mask, nobs, nobs, nobs, z, e);
}

void SimRun::makedata_muv() {
  const auto& d = datavecs;
  const int32_t nq = numbers.nq;
  read_structure();
  const int32_t n = d.nobs;
  // the residual matrix takes the records grouped by trait, the order of a
  // sorted data file; records in another order are mapped to their rows
  std::vector<int32_t> next(static_cast<size_t>(nq) + 1, 0);
  // next(t) is the number of rows before trait t. With two records of trait 1 and one of trait 2
  // it starts as 0 and 2, so records with traits 1, 2, 1 get rows 1, 3, 2.
  for (int32_t t = 2; t <= nq; ++t) next[static_cast<size_t>(t)] = next[static_cast<size_t>(t - 1)] + nrectr(t - 1);
  bool in_order = true;
  for (int32_t r = 1; r <= n; ++r) {
    row_of[static_cast<size_t>(r)] = ++next[static_cast<size_t>(d.ynq(r))];
    in_order = in_order && row_of[static_cast<size_t>(r)] == r;
  }
  // get_sigres works on rows grouped by trait, so the times are moved to those rows first.
  // Overwriting iitime is harmless here because read_structure refills it for the next subject.
  if (options.carry_tvar && !in_order) {
    std::vector<int32_t> tm(static_cast<size_t>(n));
    for (int32_t r = 1; r <= n; ++r) tm[static_cast<size_t>(row_of[static_cast<size_t>(r)] - 1)] = residualvars.iitime(r);
    for (int32_t r = 1; r <= n; ++r) residualvars.iitime(r) = tm[static_cast<size_t>(r - 1)];
  }
  get_sigres(residualvars, n, nq, model.kkfit(0), nrectr.data(), sigte.data(), sigpe.data(), sigsub.data());
  draw_residuals(n);
  // Pairs are summed by row only when all subjects have the same number of records per trait;
  // otherwise row i would stand for different traits in different subjects.
  if (combinations.ncombi == 1)
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) {
        epairs(i, j) += e[static_cast<size_t>(i - 1)] * e[static_cast<size_t>(j - 1)];
        ++npairs(i, j);
      }

  for (int32_t r = 1; r <= nlines; ++r) {
    // Read before the missing-value test, so that a record that is passed over still advances the
    // file.
    next_record();
    const int32_t t = d.ynq(r), col = mudmap.tr_dcolno(t);
    // A missing trait value is not simulated, and its record is not written.
    if (datrec(col) == static_cast<double>(datafile.missvalue(t))) continue;
    compsim.fill(0.0);
    // Residuals are in trait-grouped order, while the file is in its own order, so row_of leads
    // back to the right one.
    const double er = e[static_cast<size_t>(row_of[static_cast<size_t>(r)] - 1)];
    compsim(0) = er;
    double y = er;
    for (int32_t j = 1; j <= numbers.nrand(t); ++j) {
      const int32_t kk = term_matrix(j, t), lev = d.iraand(j, r);
      if (kk < 1 || lev < 1) continue;
      // iqrun gives the place of the trait within the matrix; for a joint matrix add_sigam moves
      // it on to the part of this term.
      int32_t pos = model.iqrun(t, j);
      if (model.ksigam.allocated() && model.ksigam(kk)) pos += model.add_sigam(j, t);
      compsim(j) = rrvec(pos, lev, kk);
      y += compsim(j);
    }
    // The mean goes into the simulated value but into no component, so a written value is the
    // trait mean plus the sum of its components.
    datrec(col) = y + means.tr_xbar(t);
    emit(t);
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) return;
  }
}

void SimRun::makedata_rreg() {
  const auto& d = datavecs;
  const int32_t nq = numbers.nq;
  read_structure();
  const int32_t n = d.nobs, cres = model.kkmeta(0);
  const bool hom = rtrim(model.rr_resvar) == "HOM";
  std::vector<int32_t> tr(static_cast<size_t>(n)), lv(static_cast<size_t>(n)), cl(static_cast<size_t>(n));
  for (int32_t i = 1; i <= n; ++i) {
    const size_t x = static_cast<size_t>(i - 1);
    tr[x] = nq == 1 ? 1 : d.ynq(i);
    lv[x] = d.imeta(cres, i);
    // With one homogeneous variance all records use class 1; otherwise me_runno turns the control
    // level into the step whose matrix applies.
    cl[x] = hom ? 1 : model.me_runno(lv[x]);
    // Rows follow the records as they stand here, so no regrouping by trait is needed and e is
    // read by record number.
    row_of[static_cast<size_t>(i)] = i;
  }
  rr_residual_matrix(n, tr.data(), lv.data(), cl.data(), residualvars.eevec, nq, residualvars.repeat_rr0,
                     sigsub.vec());
  draw_residuals(n);

  for (int32_t r = 1; r <= nlines; ++r) {
    next_record();
    const int32_t t = tr[static_cast<size_t>(r - 1)], col = mudmap.tr_dcolno(t);
    if (datrec(col) == static_cast<double>(datafile.missvalue(t))) continue;
    compsim.fill(0.0);
    compsim(0) = e[static_cast<size_t>(r - 1)];
    double y = compsim(0);
    for (int32_t j = 1; j <= numbers.nrand(t); ++j) {
      const int32_t lev = d.iraand(j, r);
      // Tested before rr_value, which uses both the matrix number and the level as array indices.
      if (term_matrix(j, t) < 1 || lev < 1) continue;
      compsim(j) = rr_value(j, t, lev, r);
      y += compsim(j);
    }
    datrec(col) = y + means.tr_xbar(t);
    emit(t);
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) return;
  }
}

}  // namespace sim

}  // namespace tvn
