// The simulation run: the refusals, the set-up of the working state, the
// replicate loop and the check of sample against population covariances.
#include <algorithm>
#include <cstdio>

#include "common/combinations.h"
#include "common/datavecs.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/pedigreelist.h"
#include "common/randoms.h"
#include "common/residualvars.h"
#include "common/ssimulation.h"
#include "common/units.h"
#include "covariance/covinv.h"
#include "data/data.h"
#include "simulation/simrun.h"
#include "simulation/simulation.h"

namespace tvn {

namespace sim {

// The width 3 is a minimum, not a limit: r = 7 gives "SimData007.dat" and r = 1000 gives
// "SimData1000.dat". The longest int32 value needs 22 characters, so the buffer of 32 cannot
// truncate the name.
std::string replicate_name(int32_t r) {
  char name[32];
  std::snprintf(name, sizeof name, "SimData%03d.dat", static_cast<int>(r));
  return name;
}

std::string structure_code(int32_t k) {
  std::string code = rtrim(model.kovrnd(k));
  // the relationship set-up relabels sex-linked effects "NRM" once their
  // inverse is built; their coefficients do not follow autosomal inheritance
  const auto& ir = pedigreelist.iranno;
  const auto& ic = nnrminverse.inbrcode;
  // The order of the tests matters: allocation and upper bounds are checked before ir(k) and
  // ic(ir(k)) are read, and a class number below 1 leaves the code as it is.
  if (code == "NRM" && ir.allocated() && k <= ir.ubound() && ic.allocated() && ir(k) >= 1 &&
      ir(k) <= ic.ubound() && rtrim(ic(ir(k))) == "SEX")
    code = "SEX";
  return code;
}

// Returns false for a code it does not know and then leaves kind untouched, so the caller must
// test the result before using kind.
bool structure_of(const std::string& code, SimStructure& kind) {
  if (code == "IDE") kind = SimStructure::ide;
  else if (code == "NRM") kind = SimStructure::nrm;
  else if (code == "KIN") kind = SimStructure::kin;
  else return false;
  return true;
}

void refuse_models() {
  bool gin = false;
  // The codes are trimmed before the comparison, so trailing blanks do not hide a "GIN" effect.
  for (int32_t k = 1; k <= numbers.krand; ++k) gin = gin || rtrim(model.kovrnd(k)) == "GIN";
  const struct {
    bool on;
    const char* text;
  } table[] = {
      {geneticgroups.gengroups, "Feature not implemented: Explicit genetic groups"},
      {gin, "Feature not implemented: GIN relationship matrix"},
      {options.weighted, "Feature not implemented: Weighted data"},
      {residualvars.peq_model, "Feature not implemented: PEQ model for Rajdom Regression"},
      {options.equal_model && numbers.nq >= 2, "Feature not implemented: Equal model for multivariate data"},
      // the relationships of a sire model run through sires and maternal
      // grandsires, not through the two parents sampling assumes
      {options.siremodel, "Feature not implemented: Sire model"},
      // the multivariate builder writes its lines directly: there would be
      // no records for the social pass
      {options.socialint && !options.randreg, "Feature not implemented: Social effects without random regression"},
  };
  // The table order decides which refusal is reported first. Without the developer switch the
  // first match ends the run. With it, a warning is added as third line and the loop goes on, so
  // several matches are reported one after the other.
  for (const auto& c : table) {
    if (!c.on) continue;
    errl(1, ff("Simulation of data for given data structure: Model not available"));
    errl(2, ff(c.text));
    if (!options.pexil) write_errlines(1, 3, true);
    errl(3, ff("WARNING: developer switch set - the simulation goes on regardless"));
    write_errlines(1, 3, false);
  }
  // the structure of every random effect, and the pedigrees they follow
  for (int32_t k = 1; k <= numbers.krand; ++k) check_parents(levels_of(k, false));
}

void SimRun::setup() {
  const int32_t nq = numbers.nq, kr = numbers.krand;
  pivtol = 0.001 * numbers.zero;
  ncolmax = datrec_width();
  int32_t mfit = 0;
  // The loop starts at 0 because the residual matrix has slot 0; mfit is then the largest order of
  // any covariance matrix and sizes the shared arrays below.
  for (int32_t k = 0; k <= kr; ++k) mfit = std::max(mfit, model.kkfit(k));
  numbers.mfit = mfit;
  mobs = std::max(numbers.mobs, 1);
  // Length of an upper triangle stored by rows: order 3 needs 3 * 4 / 2 = 6 elements. Smaller
  // matrices use the front of their column.
  const int32_t nhalf = mfit * (mfit + 1) / 2;
  alloc_or_stop("alloc dvecsim", [&] {
    datrec.alloc(ncolmax);
    datavecs.ynq.alloc(mobs);
    ifxlev.alloc(numbers.mfix, mobs);
    datavecs.iraand.alloc(numbers.mrand, mobs);
    scovk.alloc_b(Bounds{1, nhalf}, Bounds{0, kr});
    scovsum.alloc_b(Bounds{1, nhalf}, Bounds{0, kr});
    compsim.alloc_b(Bounds{0, numbers.mrand});
    nrec1st.alloc(nq);
    nrectr.alloc(nq);
    npairs.alloc(mobs, mobs);
    epairs.alloc(mobs, mobs);
    // The product is formed in 64 bits because mobs * (mobs + 1) can exceed the int32 range before
    // it is halved.
    sigsub.alloc(int64_t{mobs} * (mobs + 1) / 2);
    fac.resize(static_cast<size_t>(mobs) * static_cast<size_t>(mobs));
    mask.resize(fac.size());
    z.resize(static_cast<size_t>(mobs));
    e.resize(static_cast<size_t>(mobs));
    row_of.resize(static_cast<size_t>(mobs) + 1);
  });
  if (options.randreg) alloc_or_stop("alloc devc2", [&] { datavecs.imeta.alloc(numbers.mmeta, mobs); });
  // An existing array is kept with its contents; a new one starts at -1 in all elements.
  if (options.carry_tvar && !residualvars.iitime.allocated())
    alloc_or_stop("all iitime", [&] {
      residualvars.iitime.alloc(mobs);
      residualvars.iitime.fill(-1);
    });
  int32_t maxlev = 0;
  for (int32_t k = 1; k <= kr; ++k) maxlev = std::max(maxlev, levels.rn_nlev(k));
  alloc_or_stop("all rrvec", [&] { rrvec.alloc(mfit, maxlev, kr); });
  if (options.simulform) {
    // The format is parsed once, before the first replicate file is opened, so an invalid SIMULFMT
    // ends the run here with the parser's own message.
    try {
      simfmt.emplace(ssimulation.simfmt);
    } catch (const fformat_error& x) {
      errl(1, ff("Invalid output FORMAT for simulated data: ", ssimulation.simfmt));
      errl(2, ff("   -> ", x.what()));
      write_errlines(1, 2, true);
    }
  }
  social_name = "SimSocial.tmp";
}

// Writes one whole data file. The effects are sampled first because the records are built from
// them, and both inputs are rewound because each replicate passes over the same subjects again.
// With social effects the records go through the scratch file, and make_social writes the final
// lines to out, so it has to run before out is closed.
void SimRun::replicate(int32_t r) {
  out.open(replicate_name(r), OutMode::whole);
  if (options.socialint) social_out.open(social_name, RecWriter::Mode::whole);
  sample_randeffs();
  rewind_datfile(data_unit);
  structure_in.rewind();
  for (int32_t s = 1; s <= numbers.nsubject; ++s) {
    if (options.randreg) makedata_rreg();
    else makedata_muv();
  }
  if (options.socialint) make_social();
  out.close();
  // Adds this replicate's sample covariances to the running sums. Both arrays are allocated with
  // the same bounds, so their raw storage can be added element by element; print_check divides by
  // the number of replicates.
  for (int64_t i = 0; i < scovsum.size(); ++i) scovsum.data()[i] += scovk.data()[i];
  ++replicates;
  if (!options.terse) screen() << ff("Simulated data written to file \"", replicate_name(r), "\"") << '\n';
}

namespace {

// Two integers of width 4, the population value and the sample value (or
// "n/a" where it is not defined) in fields of 16 with 6 significant digits.
std::string check_line(int32_t i, int32_t j, double pop, bool defined, double sample) {
  std::string l = fmt_i(i, 4) + fmt_i(j, 4) + fmt_g(pop, 16, 6);
  // The 13 blanks and "n/a" fill the same 16 columns as a number, so a count printed after it
  // stays aligned.
  l += defined ? fmt_g(sample, 16, 6) : std::string(13, ' ') + "n/a";
  return l;
}

}  // namespace

void SimRun::print_check() {
  // With no replicate written the divisor is 1 and not 0.
  const double nrep = std::max(replicates, 1);
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    const int32_t n = model.kkfit(k), nlev = levels.rn_nlev(k);
    screen() << ff("Random effect no.", k, nlev) << '\n';
    const std::vector<double> s = half_stored(k);
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) {
        // ihmssf counts from 1 along the rows of the upper triangle, hence p - 1 for the vector:
        // for n = 3 the pair (2,2) is element 4, at index 3. The sample value needs two levels
        // because sample_levels divides by nlev - 1.
        const int32_t p = ihmssf(i, j, n);
        screen() << check_line(i, j, s[static_cast<size_t>(p - 1)], nlev >= 2, scovsum(p, k) / nrep) << '\n';
      }
  }
  // The residual table is limited to multivariate runs with a single combination of traits, where
  // one population matrix, built below from the record counts nrec1st, serves as the reference.
  if (options.randreg || combinations.ncombi != 1) return;
  int32_t nobs = 0;
  for (int32_t t = 1; t <= numbers.nq; ++t) nobs += nrec1st(t);
  get_sigres(residualvars, nobs, numbers.nq, model.kkfit(0), nrec1st.data(), sigte.data(), sigpe.data(),
             sigsub.data());
  screen() << ff("Residuals") << '\n';
  for (int32_t i = 1; i <= mobs; ++i)
    for (int32_t j = i; j <= mobs; ++j) {
      const int32_t n = npairs(i, j);
      if (n < 1) continue;
      // Positions beyond the nobs records behind sigsub have no population value and are shown
      // against 0. A pair seen once is listed with "n/a", as its divisor n - 1 would be 0.
      const double pop = i <= nobs && j <= nobs ? sigsub(ihmssf(i, j, nobs)) : 0.0;
      screen() << check_line(i, j, pop, n >= 2, epairs(i, j) / (n - 1)) << fmt_i(n, 8) << '\n';
    }
}

}  // namespace sim

// The order is fixed: refusals come before any allocation, setup before gather_sim fills the
// working state, and the generator is seeded before the first replicate draws from it. The check
// comes last because it needs the sums over the replicates.
void simulate_data() {
  sim::refuse_models();
  sim::SimRun run;
  run.setup();
  run.gather_sim();
  setup_randnos();
  if (options.randreg) run.set_sigres_rreg();
  else run.set_sigres_muv();
  for (int32_t r = 1; r <= ssimulation.nrepsim; ++r) run.replicate(r);
  close_datfile(sim::data_unit);
  run.print_check();
  tavrindone();
}

}  // namespace tvn
