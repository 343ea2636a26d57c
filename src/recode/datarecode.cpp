// The recoding pass: the data file is read once more, consecutive records of
// one individual form a subject, each record is gathered into the subject's
// arrays (levels, observations, covariable values, weights, groups, times)
// and each finished subject is recoded into equation numbers and stored.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/combinations.h"
#include "common/covmeans.h"
#include "common/datafile.h"
#include "common/datavecs.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/legpolynomials.h"
#include "common/levels.h"
#include "common/means.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/pxempc.h"
#include "common/pedigreelist.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/snp_analyses.h"
#include "common/socialeffects.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "data/data.h"
#include "recode/covbases.h"
#include "recode/recode.h"
#include "recode/recode_internal.h"

namespace tvn {

namespace {

constexpr int data_unit = 1, unit1 = 52, unit2 = 53, full_unit = 55;

bool a22only() { return mems.how_poly == "a22only"; }

std::string in_quotes(const std::string& s) {
  std::string q(1, '"');
  q.append(rtrim(s));
  q.push_back('"');
  return q;
}

struct Pass {
  Vec<double> dvec;       // the record
  int32_t iq = 0;         // its trait
  int32_t kobs = 0;       // rows gathered for the subject
  Mat<int32_t> fixlev;    // (mfix, mobs): fixed-effect levels of each row
  Vec<int32_t> counts;    // (nq): observations of each trait in the subject
  Mat<int32_t> timelev;   // (mobs, 2): time level and trait of each row
  Mat<int32_t> sametime;  // (nq, nq): pairs of rows with the same time
  Vec<int32_t> neff_arg;
  std::vector<int32_t> last;  // scratch of recode: last position used by each row
  // all traits on one line: the subject's lines (and their numbers in the
  // file), made into rows trait by trait when the subject ends
  std::vector<double> lines;
  std::vector<int64_t> line_nos;
  bool prince = false;
  bool all_traits = false;
  bool full = false;  // the full-rank pass of principal-component models
  // the levels of fixed effect j of trait t by their codes: (t - 1) * mfix + j - 1
  std::vector<LevelTable> fxtab;
  // the levels of random effect kk by their codes, from its list in the
  // pedigree (0) or of the data (1): 2 kk + list, made at first use
  std::vector<LevelTable> rntab;
  int32_t random_level(int32_t kk, int list, int32_t code, const int32_t* codes, int32_t n);

  void gather();
  void rows_by_trait();
  void row(int32_t t, double y);
  void random_levels(int32_t t, int32_t r);
  void fixed_levels(int32_t t, int32_t r);
  void level_tables();
  void covariables(int32_t t, int32_t r);
  void covarsnp(int32_t t, int32_t r);
  void store(int32_t r, int32_t& i, double v, int64_t e);
  void polynomial(int32_t j, int32_t t, int32_t r, int32_t& i, int64_t s0, double d);
  void legendre(int32_t j, int32_t t, int32_t r, int32_t& i, int64_t s0, double x);
  void end_subject();
  // the subject's arrays: equation list of jcap, meff design positions
  void alloc_subject(int64_t jcap, int32_t meff, int32_t mobs);
};

void Pass::alloc_subject(int64_t jcap, int32_t meff, int32_t mobs) {
  auto& d = datavecs;
  const int32_t nq = numbers.nq;
  d.yvec.alloc(mobs);
  d.ynq.alloc(mobs);
  d.jvec.alloc(jcap);
  d.ieqnr.alloc(meff, mobs);
  d.xcov.alloc(numbers.mreg, mobs);
  d.icov.alloc(numbers.mreg, mobs);
  fixlev.alloc(std::max(numbers.mfix, 1), mobs);
  counts.alloc(nq);
  timelev.alloc(mobs, 2);
  sametime.alloc(nq, nq);
}

// The records of one data line: one row per observation. A line that holds
// all traits is kept until its subject ends (rows_by_trait).
void Pass::gather() {
  if (!all_traits) {
    const int32_t t = iq;
    const double y = dvec(mudmap.tr_dcolno(t));
    if (y == static_cast<double>(datafile.missvalue(t))) return;
    row(t, y);
    return;
  }
  lines.insert(lines.end(), dvec.begin(), dvec.end());
  line_nos.push_back(datafile.ndatrec);
}

// The kept lines of a subject whose lines hold all traits: each trait present
// is a row of its own, with the equations of its trait; the rows of trait 1
// come first, then those of trait 2 and so on, each in the order of the
// lines, as the records of a subject written one line per trait (and the
// residual covariance matrices of its combination) have them.
void Pass::rows_by_trait() {
  if (!all_traits || line_nos.empty()) return;
  const size_t w = static_cast<size_t>(dvec.size());
  const std::vector<double> current(dvec.begin(), dvec.end());  // the next subject's first line
  const int64_t at = datafile.ndatrec;
  for (int32_t t = 1; t <= numbers.nq; ++t)
    for (size_t l = 0; l < line_nos.size(); ++l) {
      std::copy(lines.begin() + static_cast<std::ptrdiff_t>(l * w),
                lines.begin() + static_cast<std::ptrdiff_t>((l + 1) * w), dvec.begin());
      const double y = dvec(mudmap.tr_dcolno(t));
      if (y == static_cast<double>(datafile.missvalue(t))) continue;
      datafile.ndatrec = line_nos[l];  // for the messages of the row
      row(t, y);
    }
  std::copy(current.begin(), current.end(), dvec.begin());
  datafile.ndatrec = at;
  lines.clear();
  line_nos.clear();
}

void Pass::row(int32_t t, double y) {
  auto& d = datavecs;
  const int32_t mobs = static_cast<int32_t>(d.yvec.extent(1));
  if (d.nobs + 1 > mobs || kobs + 1 > mobs) {
    errl(1, ff("RECODE DATA: subject with more records than the data scan found!"));
    errl(2, ff("... maximum per subject (mobs) =", mobs));
    errl(3, ff("... at data record no.        =", datafile.ndatrec));
    write_errlines(1, 3, true);
  }
  ++d.nobs;
  d.ynq(d.nobs) = t;
  d.yvec(d.nobs) = options.ycenter ? y - means.tr_xbar(t) : y;
  ++counts(t);
  const int32_t r = ++kobs;

  random_levels(t, r);
  fixed_levels(t, r);
  for (int64_t i = 1; i <= d.xcov.extent(1); ++i) {
    d.xcov(i, r) = 0.0;
    d.icov(i, r) = 0;
  }
  if (options.snipit) covarsnp(t, r);
  else covariables(t, r);

  if (options.randreg)
    for (int32_t m = 1; m <= numbers.nmeta(t); ++m) {
      const int32_t code = record_code(dvec(mudmap.mm_dcolno(m, t)));
      const int32_t n = levels.mm_nlev(m);
      const int32_t* list = n >= 1 ? &levels.mm_codes(1, m) : nullptr;
      const int32_t lev = lookup_level(code, list, n);
      if (lev < 1) level_not_found(code, m, t, 4, n, list);
      d.imeta(m, r) = lev;
    }

  if (weightedanal.useweights) {
    const double w = dvec(weightedanal.wt_dcolno(t));
    weightedanal.weight(r) = w;
    if (weightedanal.weigh_type == "sirdam") weightedanal.weight2(r) = dvec(weightedanal.wt_dcolno2(t));
    if (weightedanal.prescale) {
      // the observation as read, scaled by its weight, centred as before
      const double m = options.ycenter ? means.tr_xbar(t) : 0.0;
      d.yvec(r) = w * (d.yvec(r) + m) - m;
    }
  }

  if (options.socialint) {
    const int32_t L = socialeffects.lsocial(t);
    int32_t g = 0;
    if (L >= 1) {
      g = fixlev(L, r);
    } else {
      const int32_t e = -L, n = levels.ex_nlev(e, t);
      g = lookup_level(record_code(dvec(mudmap.ex_dcolno(e, t))), n >= 1 ? &levels.ex_codes(1, e, t) : nullptr, n);
    }
    d.igroup(r) = g;
  }

  if (options.carry_tvar) {
    const int32_t code = record_code(dvec(mudmap.peq_dcolno(t)));
    residualvars.iitime(r) = code;
    const int32_t n = levels.tv_nlev(t);
    timelev(r, 1) = lookup_level(code, n >= 1 ? &levels.tv_codes(1, t) : nullptr, n);
    timelev(r, 2) = t;
  }
}

void Pass::random_levels(int32_t t, int32_t r) {
  auto& d = datavecs;
  const bool groups = rec::explicit_groups();
  for (int32_t k = 1; k <= numbers.nrand(t); ++k) {
    const int32_t col = mudmap.rn_dcolno(k, t);
    if (col < 0) continue;
    const int32_t code = record_code(dvec(col));
    int32_t kk = model.nranno(k, t);
    if (kk == 0 && options.sigam) kk = model.nranno2(k, t);
    const std::string& cov = model.covrand(k, t);
    int32_t lev = 0;
    if (kk == singlestep.krndpoly && kk >= 1 && a22only()) {
      const int32_t p = pedigreelist.iranno(kk);
      const int32_t n = pedigreelist.nannew(p);
      const int32_t a = lookup_level(code, n >= 1 ? &pedigreelist.idwec(1, p) : nullptr, n);
      lev = a < 1 || singlestep.itvec(a) == 1 ? 0 : singlestep.ieqkk(a);
    } else if (cov == "NRM" || cov == "SEX") {
      const int32_t p = pedigreelist.iranno(kk);
      const int32_t n = levels.rn_nlev(kk);
      const int32_t* list = n >= 1 ? &pedigreelist.idwec(1, p) : nullptr;
      lev = random_level(kk, 0, code, list, n);
      if (lev < 1) level_not_found(code, k, t, 1, n, list);
      if (geneticgroups.gengroups && geneticgroups.gganim == -99) geneticgroups.gganim = lev;
    } else {
      const int32_t n = levels.rn_nlev(kk);
      const int32_t* list = n >= 1 && levels.rn_codes.allocated() ? &levels.rn_codes(1, kk) : nullptr;
      lev = random_level(kk, 1, code, list, n);
      if (lev < 1) level_not_found(code, k, t, 1, n, list);
      if (cov == "GIN" && geneticgroups.gengroups && geneticgroups.gganim == -99)
        geneticgroups.gganim = lev;
    }
    d.iraand(k, r) = lev;
  }
  if (groups && geneticgroups.gganim == -99) {
    screen() << ff("row no. for Q matrix (gen grps) not found") << '\n'
             << ff("most likely for model not implemented - GIN ?") << '\n';
    tvn_notyet();
  }
}

// Level of a code of random effect kk in its ascending list codes(1..n), as
// lookup_level gives it, by the effect's table.
int32_t Pass::random_level(int32_t kk, int list, int32_t code, const int32_t* codes, int32_t n) {
  if (options.datpreproc || kk < 0 || !codes) return lookup_level(code, codes, n);
  const size_t at = 2 * static_cast<size_t>(kk) + static_cast<size_t>(list);
  if (rntab.size() <= at) rntab.resize(at + 1);
  if (!rntab[at].of(codes, n)) rntab[at] = LevelTable(codes, n);
  return rntab[at].find(code);
}

void Pass::fixed_levels(int32_t t, int32_t r) {
  const int32_t mfix = std::max(numbers.mfix, 1);
  for (int32_t j = 1; j <= numbers.nfix(t); ++j)
    fixlev(j, r) = fixed_level(dvec, j, t, &fxtab[static_cast<size_t>((t - 1) * mfix + j - 1)]);
}

// The tables of the fixed effects' levels for the pass, from the lists of
// codes of the first data scan.
void Pass::level_tables() {
  const int32_t mfix = std::max(numbers.mfix, 1);
  fxtab.assign(static_cast<size_t>(numbers.nq) * static_cast<size_t>(mfix), LevelTable{});
  for (int32_t t = 1; t <= numbers.nq; ++t)
    for (int32_t j = 1; j <= numbers.nfix(t); ++j) {
      const int32_t n = levels.fx_nlev(j, t);
      fxtab[static_cast<size_t>((t - 1) * mfix + j - 1)] = LevelTable(n >= 1 ? &levels.fx_codes(1, j, t) : nullptr, n);
    }
}

void Pass::store(int32_t r, int32_t& i, double v, int64_t e) {
  auto& d = datavecs;
  if (i + 1 > d.xcov.extent(1)) stop_tag("xcov too small");
  ++i;
  d.xcov(i, r) = v;
  d.icov(i, r) = static_cast<int32_t>(e);
}

// Polynomial of deviation d: 1 (lowest order 0), d, d^2, ...
void Pass::polynomial(int32_t j, int32_t t, int32_t r, int32_t& i, int64_t s0, double d) {
  const int32_t hi = std::abs(model.nreg(j, t)), lo = model.nreg0(j, t);
  if (lo == 0) store(r, i, 1.0, ++s0);
  double p = 1.0;
  for (int32_t k = 1; k <= hi; ++k) {
    p *= d;
    store(r, i, p, s0 + k);
  }
}

// Normalised Legendre polynomials at x scaled to [-1, 1] over the range of
// the covariable.
void Pass::legendre(int32_t j, int32_t t, int32_t r, int32_t& i, int64_t s0, double x) {
  const int32_t hi = std::abs(model.nreg(j, t)), lo = model.nreg0(j, t);
  const double mn = means.cv_min(j, t), mx = means.cv_max(j, t);
  const double z = legendre_arg(x, mn, mx, j, t);
  const auto& lp = legpolynomials;
  if (hi + 1 > lp.kleg_max) stop_tag("legendre");
  auto phi = [&](int32_t q) {
    double v = lp.leg_coeffs(1, q + 1), zk = 1.0;
    for (int32_t k = 1; k <= q; ++k) {
      zk *= z;
      if (lp.lleg_not0(k + 1, q + 1)) v += lp.leg_coeffs(k + 1, q + 1) * zk;
    }
    return v;
  };
  if (lo == 0) store(r, i, phi(0), ++s0);
  for (int32_t q = 1; q <= hi; ++q) store(r, i, phi(q), s0 + q);
}

void Pass::covariables(int32_t t, int32_t r) {
  int32_t i = 0;
  for (int32_t j = 1; j <= numbers.ncov(t); ++j) {
    int64_t s0 = mudmap.cv_start(j, t);
    const int32_t hi = std::abs(model.nreg(j, t)), lo = model.nreg0(j, t);
    const double x = dvec(mudmap.cv_dcolno(j, t));
    int32_t g = 0;
    if (mudmap.cv_nested(j, t)) {
      g = get_nest_codes(j, t, dvec);
      s0 += static_cast<int64_t>(model.nreg(j, t) - lo + 1) * (g - 1);
    }
    const std::string& type = mudmap.cv_type(j, t);
    if (type == "POL") {
      const double d = x - (g >= 1 ? covmeans.cnest_xbar(g, j, t) : means.cv_xbar(j, t));
      polynomial(j, t, r, i, s0, d);
    } else if (type == "LEG") {
      legendre(j, t, r, i, s0, x);
    } else if (type == "BSP") {
      gather_bsp(j, t, x, lo, hi, static_cast<int32_t>(s0), r, i);
    } else if (type == "USR") {
      gather_usr(j, t, x, lo, hi, static_cast<int32_t>(s0), r, i);
    }
  }
}

// SNP-by-SNP analysis: the SNP covariables take the first value positions.
void Pass::covarsnp(int32_t t, int32_t r) {
  int32_t i = 0;
  auto snp_of = [&](int32_t j) {
    for (int32_t s = 1; s <= snp_analyses.nqtl; ++s)
      if (snp_analyses.qtleff(t, s) == j) return true;
    return false;
  };
  for (int32_t s = 1; s <= snp_analyses.nqtl; ++s) {
    const int32_t j = snp_analyses.qtleff(t, s);
    if (j < 1) continue;
    int64_t s0 = mudmap.cv_start(j, t);
    if (mudmap.cv_nested(j, t)) {
      const int32_t g = get_nest_codes(j, t, dvec);
      s0 += static_cast<int64_t>(model.nreg(j, t) - model.nreg0(j, t) + 1) * (g - 1);
    }
    if (mudmap.cv_type(j, t) != "POL") {
      screen() << ff("only polynomial regression for --snap") << '\n';
      tvn_notyet();
    }
    polynomial(j, t, r, i, s0, dvec(mudmap.cv_dcolno(j, t)) - means.cv_xbar(j, t));
  }
  for (int32_t j = 1; j <= numbers.ncov(t); ++j) {
    if (snp_of(j)) continue;
    int64_t s0 = mudmap.cv_start(j, t);
    const int32_t hi = std::abs(model.nreg(j, t)), lo = model.nreg0(j, t);
    const double x = dvec(mudmap.cv_dcolno(j, t));
    if (mudmap.cv_nested(j, t)) {
      const int32_t g = get_nest_codes(j, t, dvec);
      s0 += static_cast<int64_t>(model.nreg(j, t) - lo + 1) * (g - 1);
    }
    const std::string& type = mudmap.cv_type(j, t);
    if (type == "POL") polynomial(j, t, r, i, s0, x - means.cv_xbar(j, t));
    else if (type == "LEG") legendre(j, t, r, i, s0, x);
    else if (type == "BSP") gather_bsp(j, t, x, lo, hi, static_cast<int32_t>(s0), r, i);
    else if (type == "USR") gather_usr(j, t, x, lo, hi, static_cast<int32_t>(s0), r, i);
  }
}

void Pass::end_subject() {
  rows_by_trait();
  if (full) {
    const recode_numbers_t num{pxempc.fx_start2, pxempc.rn_start2, pxempc.neq_mean2, model.kkfit,
                               options.randreg, false, true};
    recode(num, kobs, counts, fixlev, full_unit, full_unit, pxempc.maxnr2, last);
    geneticgroups.gganim = -99;
    return;
  }
  recode(prince, kobs, counts, neff_arg, model.krfit, fixlev, unit1, unit2, numbers.maxnr,
         mudmap.fx_start, mudmap.rn_start, last);
  if (options.carry_tvar) {
    for (int32_t i = 1; i <= datavecs.nobs; ++i)
      for (int32_t j = i + 1; j <= datavecs.nobs; ++j)
        if (timelev(i, 1) == timelev(j, 1)) ++sametime(timelev(i, 2), timelev(j, 2));
    timelev.fill(-1);
  }
  geneticgroups.gganim = -99;
}

// Positions of the random effects of trait t in a record (step 6 of the pass).
int32_t random_positions(int32_t r, int32_t c, int32_t t, bool second) {
  const int32_t nq = numbers.nq;
  if (second) {
    if (options.randreg) {
      if (nq >= 2 && !options.principal) stop_tag("sigam with mrr");
      if (options.principal) {
        screen() << ff("sigam with randreg & principal ") << '\n';
        if (!options.daredevil) tvn_notyet();
      }
    } else if (options.principal) {
      screen() << ff("recode: sigam with principal") << '\n';
      if (!options.daredevil) tvn_notyet();
    }
  }
  if (socialeffects.social.allocated() && socialeffects.social(r, t))
    return (socialeffects.mxmates - 1) * model.ksfit(c, t);
  if (options.randreg && nq >= 2 && !options.principal) return model.ksfit(c, t);
  if (options.randreg || options.principal) return model.krfit(c);
  return 1;
}

void effect_positions() {
  const int32_t nq = numbers.nq;
  for (int32_t t = 1; t <= nq; ++t) {
    int64_t n = numbers.nfxx(t);
    for (int32_t k = 1; k <= numbers.krand; ++k) {
      const int32_t r = model.kranno(k, t);
      if (r >= 1) n += random_positions(r, model.nranno(r, t), t, false);
      if (options.sigam && model.kranno2.allocated()) {
        const int32_t r2 = model.kranno2(k, t);
        if (r2 >= 1) n += random_positions(r2, model.nranno2(r2, t), t, true);
      }
    }
    if (n > numbers.ibig) stop_tag("neff");
    numbers.neff(t) = static_cast<int32_t>(n);
  }
  numbers.meff = 0;
  numbers.mreg = 0;
  for (int32_t t = 1; t <= nq; ++t) {
    numbers.meff = std::max(numbers.meff, numbers.neff(t));
    numbers.mreg = std::max(numbers.mreg, std::abs(numbers.nfr(t)));
  }
}

void covariable_bases() {
  bool leg = false, bsp = false, usr = false;
  for (int32_t t = 1; t <= numbers.nq; ++t)
    for (int32_t j = 1; j <= numbers.ncov(t); ++j) {
      const std::string& s = mudmap.cv_type(j, t);
      leg = leg || s == "LEG";
      bsp = bsp || s == "BSP";
      usr = usr || s == "USR";
    }
  if (leg) setup_legendre(numbers.mreg + 1);
  if (bsp) setup_bsplines();
  if (usr) setup_usrfuncs();
}

bool fixed_identity_residual() {
  const auto& f = fixparameters;
  return f.fixedrand.allocated() && f.fixedrand(0) && f.fix_ivarno.allocated() &&
         f.fix_ivarno(f.fix_ivarno.lbound(1), 0) < 0 && model.identity.allocated() &&
         model.identity(0);
}

std::string count_line(const char* label, int32_t v) {
  return fformat("(1x,a,t52,'=',(t53,5i13))", {label, v});
}

// Unequal numbers of repeated records of two traits within a combination.
void warn_combis(int u, bool& found) {
  found = false;
  const auto& c = combinations;
  std::ostream& o = u == screen_unit ? screen() : unit(u);
  for (int32_t i = 1; i <= c.ncombi; ++i)
    for (int32_t s = 1; s <= numbers.nq; ++s)
      for (int32_t v = s + 1; v <= numbers.nq; ++v) {
        const int32_t ns = c.nqcombi(s, i), nu = c.nqcombi(v, i);
        if (ns == 0 || nu == 0 || ns == nu) continue;
        found = true;
        o << ff("WARNING: ") << '\n'
          << ff("Unequal no. of repeated records for combination", i, " n=", c.nncombi(i)) << '\n'
          << ff("Trait = ", s, " No. of observations =", ns) << '\n'
          << ff("Trait = ", v, " No. of observations =", nu) << '\n';
      }
}

void check_rep_combis(const Mat<int32_t>& sametime) {
  if (!residualvars.repeat_set) return;
  bool found = false;
  warn_combis(screen_unit, found);
  if (found) {
    open_tvnlog(log_unit);
    if (unit_isopen(log_unit)) warn_combis(log_unit, found);
    unit_close(log_unit);
    programmed_pause();
  }
  screen() << ff("Option set: residual covariances among repeated records for", " different traits: ",
                 in_quotes(residualvars.repeat_resids))
           << '\n';
  if (options.carry_tvar) {
    constexpr int u = 91;
    unit_open(u, filenames.repeatcounts, true);
    unit(u) << '\n' << "No. of pairs of records taken at the same time" << '\n';
    for (int32_t s = 1; s < numbers.nq; ++s)
      for (int32_t v = s + 1; v <= numbers.nq; ++v)
        unit(u) << "Trait" << fmt_i(s, 3) << "  " << "Trait" << fmt_i(v, 3) << "  " << "No. pairs ="
                << fmt_i(sametime(s, v), 12) << '\n';
    unit_close(u);
  }
}

// The per-record arrays beyond the observations and codes: control
// variables, weights, times, social groups.
void alloc_record_extras(int32_t mobs) {
  auto& d = datavecs;
  if (options.randreg) {
    alloc_or_stop("alloc devc2", [&] { d.imeta.alloc(numbers.mmeta, mobs); });
    d.imeta.fill(0);
  }
  if (rec::weighted_block() && !weightedanal.weight.allocated())
    alloc_or_stop("all weights", [&] { weightedanal.weight.alloc(mobs); });
  if (rec::sirdam_block() && !weightedanal.weight2.allocated())
    alloc_or_stop("all weights2", [&] { weightedanal.weight2.alloc(mobs); });
  if (options.carry_tvar && !residualvars.iitime.allocated())
    alloc_or_stop("all iitime", [&] { residualvars.iitime.alloc(mobs); });
  if (options.socialint && !d.igroup.allocated()) alloc_or_stop("alloc igroup", [&] { d.igroup.alloc(mobs); });
}

// The genetic groups of a subject's animal: their numbers and proportions.
void alloc_group_props() {
  auto& d = datavecs;
  alloc_or_stop("alloc genprops", [&] {
    d.genprops.alloc(std::max(geneticgroups.maxngg1, 1));
    d.ieqgen.alloc(std::max(geneticgroups.maxngg1, 1));
  });
}

[[noreturn]] void refuse_full(const std::string& what) {
  errl(1, ff("Principal-component (PX-)EM iterates: ", what));
  errl(2, ff("   -> not available with the full-rank equations of the M-step"));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// Models whose records the full-rank data part cannot represent.
void check_full_model() {
  if (rec::explicit_groups() && options.randreg)
    refuse_full("genetic groups fitted as effects of their own in random regression");
  if (options.socialint) refuse_full("social-interaction effects");
  for (int32_t t = 1; t <= numbers.nq; ++t)
    for (int32_t k = 1; k <= numbers.nrand(t); ++k) {
      // the second term of a matrix joining two effects takes its position
      // from that matrix
      if (options.sigam && model.mark_sigam(k, t) == 2) {
        if (model.nranno2(k, t) < 1) stop_tag("am px");
        continue;
      }
      if (model.nranno(k, t) < 1)
        refuse_full("random effect" + fmt_i(k, 3) + " of trait" + fmt_i(t, 3) + " without a covariance matrix");
    }
}

// The counts of a pass start afresh: subjects, combinations, trait pairs.
void reset_counts(Pass& p) {
  combinations.pairs.fill(0);
  combinations.nqcombi.fill(0);
  combinations.nncombi.fill(0);
  p.sametime.fill(0);
  p.timelev.fill(-1);
  numbers.nsubject = 0;
  combinations.ncombi = 0;
  geneticgroups.gganim = -99;
}

// The subject loop: a subject is a run of consecutive records of one
// identity; each record is gathered, each finished subject recoded.
void subject_loop(Pass& p) {
  auto& d = datavecs;
  bool started = false;
  SubjectIdentity prev;
  p.level_tables();
  for (;;) {
    const DatRec rr = read_datrec(data_unit, p.dvec, p.iq);
    if (rr == DatRec::end) break;
    if (rr == DatRec::skip) continue;
    const SubjectIdentity id = subject_identity(p.dvec, p.all_traits ? 1 : p.iq);
    if (!started || id.own || prev.own || id.id != prev.id) {
      if (started) p.end_subject();
      started = true;
      d.nobs = 0;
      p.kobs = 0;
      p.counts.fill(0);
      if (p.full) d.iraand.fill(0);
    }
    prev = id;
    p.gather();
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  if (!started) {
    errl(1, ff("RECODE DATA: no usable records in data file ", in_quotes(filenames.datfile)));
    errl(2, ff("... nothing to analyse"));
    write_errlines(1, 2, true);
  }
  p.end_subject();
}

}  // namespace

void data_recode() {
  if (options.details) screen() << ff("Start DATA_RECODE") << '\n';
  const int32_t nq = numbers.nq, mobs = std::max(numbers.mobs, 1);
  const bool groups = rec::explicit_groups();
  open_datfile(data_unit);

  Pass p;
  p.all_traits = all_traits_layout();
  auto& d = datavecs;
  alloc_or_stop("alloc dvec-rec1", [&] {
    p.dvec.alloc(datrec_width());
    d.iraand.alloc(numbers.mrand, mobs);
  });

  // first guess of the capacity of a subject's equation list
  int64_t guess = int64_t{10} * nq * (numbers.mfix + numbers.mrand + geneticgroups.maxngg1);
  if (options.randreg) guess *= 10;
  if (!options.s2step) guess *= 100;
  numbers.maxnr = static_cast<int32_t>(std::min<int64_t>(guess, numbers.ibig));
  if (options.details) screen() << ff("initial guess for \"maxnr\"", numbers.maxnr) << '\n';

  if (socialeffects.social.allocated()) socialeffects.social.fill(false);
  if (options.socialint) collect_socgroups(data_unit, datrec_width(), p.dvec);

  effect_positions();
  p.prince = options.randreg || options.principal;
  covariable_bases();
  dpositions();

  datafile.ndatrec = 0;
  datafile.ndatsub = 0;
  alloc_or_stop("alloc dvec-rec", [&] { p.alloc_subject(std::max(numbers.maxnr, 1), numbers.meff, mobs); });
  if (groups) alloc_group_props();
  p.dvec.fill(0.0);
  d.iraand.fill(0);
  alloc_record_extras(mobs);
  // room for the combinations as they come, up to the limit (recode grows it)
  const int32_t ncomb = fixed_identity_residual() ? 1 : std::min(parameters.maxcombi, parameters_t{}.maxcombi);
  alloc_or_stop("all combi", [&] {
    combinations.xcombi.alloc(ncomb);
    combinations.nqcombi.alloc(nq, ncomb);
    combinations.nncombi.alloc(ncomb);
    combinations.pairs.alloc(nq, nq);
  });
  p.neff_arg = numbers.neff;

  if (options.nestedcov) get_cbar_nested();
  if (options.dat_incore) {
    alloc_datincore();
  } else {
    open_recwrite(unit1, filenames.recdatfil1);
    open_recwrite(unit2, filenames.recdatfil2);
  }

  numbers.maxnr = 0;
  reset_counts(p);

  subject_loop(p);

  screen() << count_line("No. of \"subjects\" in data       ", numbers.nsubject) << '\n'
           << count_line("No. of combinations of records  ", combinations.ncombi) << '\n'
           << count_line("No. of effect codes/ind. (maxnr)", numbers.maxnr) << '\n';

  int64_t gg = numbers.maxnr;
  if (!options.randreg) gg += int64_t{geneticgroups.maxngg1} * nq;
  else if (geneticgroups.krndggrp >= 1)
    gg += int64_t{geneticgroups.maxngg1} * nq * model.kkfit(geneticgroups.krndggrp);
  numbers.maxnrgg = static_cast<int32_t>(std::min<int64_t>(gg, numbers.ibig));

  if (nq >= 2) check_rep_combis(p.sametime);

  close_datfile(data_unit);
  deall_recdata(unit1, unit2);
  if (options.dat_incore) rec::finish_datincore();
  if (options.details) screen() << ff("End of routine \"data_recode\" ") << '\n';
  p.dvec.clear();
}

void data_recode_full() {
  auto& px = pxempc;
  auto& d = datavecs;
  const int32_t nq = numbers.nq, mobs = std::max(numbers.mobs, 1);
  check_full_model();
  const int32_t nsubject0 = numbers.nsubject, ncombi0 = combinations.ncombi;
  open_datfile(data_unit);

  Pass p;
  p.full = true;
  p.all_traits = all_traits_layout();
  p.prince = options.randreg;
  // the design-row lengths of the full-rank model
  alloc_or_stop("alloc start2", [&] {
    if (!px.neff2.allocated() || px.neff2.size() != nq) px.neff2.alloc(nq);
  });
  px.meff2 = 0;
  for (int32_t t = 1; t <= nq; ++t) {
    int64_t n = numbers.nfxx(t);
    for (int32_t k = 1; k <= numbers.nrand(t); ++k) n += rec::full_width(k, t);
    if (n > numbers.ibig) stop_tag("neff");
    px.neff2(t) = static_cast<int32_t>(n);
    px.meff2 = std::max(px.meff2, px.neff2(t));
  }
  numbers.mreg = 0;
  for (int32_t t = 1; t <= nq; ++t) numbers.mreg = std::max(numbers.mreg, std::abs(numbers.nfr(t)));
  // a record places at most meff2 equations: the subject's list cannot
  // outgrow mobs x meff2
  const int64_t cap = std::min<int64_t>(std::max<int64_t>(int64_t{mobs} * px.meff2, 1), numbers.ibig);
  alloc_or_stop("alloc dvec", [&] {
    p.dvec.alloc(datrec_width());
    d.iraand.alloc(numbers.mrand, mobs);
    p.alloc_subject(cap, px.meff2, mobs);
  });
  if (rec::explicit_groups()) alloc_group_props();
  p.dvec.fill(0.0);
  d.iraand.fill(0);
  alloc_record_extras(mobs);
  dpositions2();

  if (options.dat_incore) rec::start_fullrank_incore();
  else open_recwrite(full_unit, filenames.recdatfil4);

  px.maxnr2 = 0;
  reset_counts(p);

  subject_loop(p);

  close_datfile(data_unit);
  deall_recdata(full_unit, full_unit);
  p.dvec.clear();
  if (numbers.nsubject != nsubject0 || combinations.ncombi != ncombi0) {
    errl(1, ff("RECODE DATA: the full-rank pass found other subjects than the first"));
    errl(2, ff("... subjects        =", numbers.nsubject, " before:", nsubject0));
    errl(3, ff("... combinations    =", combinations.ncombi, " before:", ncombi0));
    write_errlines(1, 3, true);
  }
  if (options.dat_incore) rec::finish_fullrank_incore();
  if (options.details) screen() << count_line("No. of full-rank codes/ind. (maxnr2)", px.maxnr2) << '\n';
}

}  // namespace tvn
