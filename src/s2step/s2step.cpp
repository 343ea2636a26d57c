// Single-step BLUP by iteration on data ("--s2step"): the driver, its
// settings check and thread count, the equation map that puts the
// genotyped animals first, and the dense block G^-1 - A22^-1 read from the
// add-on file of the H-inverse.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "common/canon_lambda.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/idindex.h"
#include "common/labels.h"
#include "common/levels.h"
#include "common/likelihoods.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/parallels.h"
#include "common/pedigreelist.h"
#include "common/runoptions.h"
#include "common/singlestep.h"
#include "common/solveits.h"
#include "common/sparse.h"
#include "common/units.h"
#include "covariance/covariance.h"
#include "mme/mme.h"
#include "recode/recode.h"
#include "relinv/relinv.h"
#include "s2step/s2step_internal.h"
#include "s1step/s1step.h"
#include "s2step/s2step.h"
#include "solvers/solvers.h"

namespace tvn {

using s2::code3;

// ------------------------------------------------------------ settings

namespace {

bool file_exists(const std::string& f) { return std::filesystem::exists(f); }

// The structures the products can take: "NRM" for the genomic animal
// effect, "IDE" or "NRM" for every other random effect, and trait-specific
// lambda only where the canonical traits are the traits of the animal
// effect.
void check_structures() {
  // Fills singlestep.krndgin, which the next line reads. The call is made here because this check
  // runs before s1step_setup1.
  get_krndgin();
  const int32_t kg = singlestep.krndgin;
  if (code3(kg) != "NRM") {
    errl(1, ff("\"S2STEP\": the genomic animal effect ", dq(rtrim(model.krandom(kg))), " has the covariance structure ",
               dq(code3(kg))));
    errl(2, ff("... iteration on data needs \"NRM\" (G^{-1} - A22^{-1} comes from ", dq(rtrim(filenames.hinvfile1)), ")"));
    write_errlines(1, 2, true);
  }
  // The loop also passes over the genomic animal effect, which is already known to be "NRM" and so
  // is never refused here.
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string c = code3(k);
    if (c == "IDE" || c == "NRM") continue;
    errl(1, ff("\"S2STEP\": random effect ", dq(rtrim(model.krandom(k))), " has the covariance structure ", dq(c)));
    errl(2, ff("... iteration on data takes only \"IDE\" or \"NRM\""));
    write_errlines(1, 2, true);
  }
  // Without trait-specific lambda the animal effect may have fewer coefficients than traits, so
  // the rank test below is not needed.
  if (!canon_lambda.mvlambda) return;
  // The canonical transformation is square in the number of traits and acts on an animal's
  // coefficients directly, so both counts must equal numbers.nq. With 3 traits, an effect fitted
  // at rank 2 is refused even if it covers all 3 traits.
  if (options.principal || model.nnq(kg) != numbers.nq || model.krfit(kg) != numbers.nq) {
    errl(1, ff("\"S2STEP\": trait-specific lambda needs the genomic animal effect with all", numbers.nq, " traits"));
    errl(2, ff("... at full rank and without principal components: it has", model.nnq(kg), " traits and",
               model.krfit(kg), " coefficients"));
    write_errlines(1, 2, true);
  }
}

}  // namespace

// Checks the input files first, then the options, then the covariance structures. Each refusal
// passes true to write_errlines, which stops the run; false only prints the lines. It must run
// before s2step_options, which overwrites some option fields.
void check_settings444() {
  errl(1, ff("*** \"Iteration on data\" module for single step analyses ***"));
  if (canon_lambda.mvlambda) {
    errl(2, ff("SPECIAL: canonical transf. to accomodate trait-specic lambda"));
    for (const char* f : {"A22.dat", "A22Inv.dat", "GRMmod.dat"})
      if (!file_exists(f)) {
        errl(3, ff(" Require input file ", dq(f), " - not found!"));
        write_errlines(1, 3, true);
      }
    write_errlines(1, 2, false);
  } else {
    const std::string h = rtrim(filenames.hinvfile1);
    errl(2, ff("This run requires ", dq(h), " supplying G^{-1} - A22^{-1}"));
    if (!file_exists(h)) {
      errl(3, ff(dq(h), " not found -- check your input files!"));
      write_errlines(1, 3, true);
    }
    write_errlines(1, 2, false);
  }
  if (options.nrm_incore || options.gin_incore) {
    errl(1, ff("\"S2STEP\": in-core storage options not available"));
    write_errlines(1, 1, true);
  }
  // Only phantom groups fitted as a random effect are refused; with krndggrp below 1 they pass.
  if (geneticgroups.ggphantoms && geneticgroups.krndggrp >= 1) {
    errl(1, ff("\"S2STEP\": Implicit genetic groups as random - not implemented"));
    write_errlines(1, 1, true);
  }
  if (options.weighted) {
    errl(1, ff("\"S2STEP\": Weighted analysis - not yet checked/implemented"));
    write_errlines(1, 1, true);
  }
  if (options.randreg) {
    // the products take the records' design rows of multivariate models only
    errl(1, ff("\"S2STEP\": random regression models - not implemented"));
    write_errlines(1, 1, true);
  }
  if (solveits.maxiter < 1) {
    errl(1, ff("\"S2STEP\": maximum no. of PCG iterates must be at least 1, not", solveits.maxiter));
    write_errlines(1, 1, true);
  }
  check_structures();
}

// Turns the requested thread count into the one used. A request of 0 with 16 threads at start-up
// gives 14; with 2 at start-up the difference is 0 and is raised to 1; a request of 32 stays 32
// whatever the start-up count.
int32_t s2step_threads(int32_t request, int32_t startup) {
  int32_t n = request;
  if (n <= 0) n = startup - 2;
  return std::max<int32_t>(n, 1);
}

void s2step_options() {
  auto& ss = singlestep;
  // The start-up count is read before apply_threads can change it. The result is stored back as a
  // positive number, so a second call would keep it and not subtract 2 again.
  ss.nthread = s2step_threads(ss.nthread, omp_get_max_threads());
  apply_threads(ss.nthread);
  options.solvitonly = true;
  ss.how_mult = "dsymv ";
  ss.how_factor = "dpotrf";
  solveits.pcg_reset = 100;
  ss.ghg_incore = true;
  options.dat_incore = true;
  ss.geno_incore = false;
  ss.h22_incore = true;
  ss.how_nrm = "colloo";
}

// ------------------------------------------------------------ equations

void s2step_map(const Vec<int32_t>& itvec, int32_t nanim, int32_t kkstart, int32_t ne, Vec<int32_t>& ieqnew,
                Vec<int32_t>& iangeno, Vec<int32_t>& jangeno) {
  // A first pass counts the genotyped animals, because the equations of the others start only
  // after the last genotyped one. With types 1, 2, 1, 3, ne = 2 and kkstart = 10, n22 is 2 and
  // kkend is 14: animals 2 and 4 get equations 11-12 and 13-14, animals 1 and 3 get 15-16 and
  // 17-18.
  int32_t n22 = 0;
  for (int32_t m = 1; m <= nanim; ++m) n22 += itvec(m) != 1;
  const int32_t kkend = kkstart + n22 * ne;
  alloc_or_stop("all iangeno", [&] {
    iangeno.alloc(std::max(nanim, 1));
    // Sized to exactly the number of genotyped animals, since s2step_setup2 takes nanim22 from
    // this size.
    jangeno.alloc(n22);
  });
  iangeno.fill(0);
  // p is the old equation just before animal m's first one, and moves on by ne per animal, also
  // through the continue below. g and u count the genotyped and the other animals met so far.
  int64_t p = kkstart;
  int32_t g = 0, u = 0;
  for (int32_t m = 1; m <= nanim; ++m, p += ne) {
    if (itvec(m) == 1) {
      for (int32_t k = 1; k <= ne; ++k) ieqnew(p + k) = kkend + ne * u + k;
      ++u;
      continue;
    }
    ++g;
    for (int32_t k = 1; k <= ne; ++k) ieqnew(p + k) = kkstart + ne * (g - 1) + k;
    iangeno(m) = g;
    jangeno(g) = m;
  }
}

void s2step_setup2() {
  if (options.details) screen() << ff("Start S1STEP_SETUP2") << '\n';
  if (!likelihoods.current.allocated()) {
    alloc_or_stop("curr", [] { likelihoods.current.alloc(1); });
    likelihoods.current(1) = -1.0;
  }
  // residual and random-effect covariance inverses, design layout, ieqnew
  setup_solvit("S1STEP");
  auto& ss = singlestep;
  const int32_t k = ss.krndgin;
  const int32_t ne = model.krfit(k);
  ss.kkstart = mudmap.rn_start(k);
  const int32_t na = levels.rn_nlev(k);
  // s2step_map reads a type for each of the na levels, so a shorter vector must stop the run here.
  if (!ss.itvec.allocated() || ss.itvec.size() < na) {
    errl(1, ff("\"S2STEP\": animal types missing for the", na, " levels of the animal effect"));
    write_errlines(1, 1, true);
  }
  // Overwrites the animal effect's part of ieqnew, so it has to follow setup_solvit, which lays
  // that map out. The fields below are derived from the jangeno it fills.
  s2step_map(ss.itvec, na, ss.kkstart, ne, orders.ieqnew, ss.iangeno, ss.jangeno);
  ss.nanim22 = static_cast<int32_t>(ss.jangeno.size());
  ss.kkeqns = ss.nanim22 * ne;
  ss.kkend = ss.kkstart + ss.kkeqns;
  // ndensub times kkeqnsub equals kkeqns in either case. With 1000 genotyped animals and 3
  // coefficients, principal components give 3 sub-blocks of order 1000, otherwise there is one
  // block of order 3000.
  ss.ndensub = options.principal ? ne : 1;
  ss.kkeqnsub = options.principal ? ss.nanim22 : ss.kkeqns;
  alloc_qhq(numbers.maxnr);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
}

// ------------------------------------------------------------ the add-on block

namespace {

// Running numbers of the animal identities of the pedigree list, 0 when
// absent: the file names an animal in every record.
IdIndex animal_index() {
  const auto& v = pedigreelist.idvec;
  // Takes the smaller of the animal count and the length of the list, so the index never reads
  // past the end of idvec; an unallocated list gives 0.
  const int32_t n = std::min<int32_t>(numbers.nanim, v.allocated() ? static_cast<int32_t>(v.ubound()) : 0);
  return IdIndex(n > 0 ? &v(1) : nullptr, n);
}

// The throw after write_errlines makes sure that control never goes back to the caller, as
// [[noreturn]] promises.
[[noreturn]] void unknown_id(int32_t id) {
  errl(1, ff("Recoding animal IDs from ", dq(rtrim(filenames.fname))));
  errl(2, ff("... not found in pedigree list: ID =", id));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};
}

}  // namespace

void set_parallels() {
  const auto& q = sparse.qhq;
  parallels.n1 = q.allocated() ? static_cast<int32_t>(q.ubound(1)) : 0;
  parallels.n2 = q.allocated() ? static_cast<int32_t>(q.extent(2)) : 0;
}

// Reads the add-on file once, record by record, into either the APY parts or the dense lower
// triangle. It may start with the parts and change to the dense block midway. It needs the types
// and the iangeno and jangeno maps from s2step_setup2.
void s2step_setup3() {
  set_parallels();
  auto& ss = singlestep;
  // With no genotyped animals there is no block to read, and h22add is left as it was.
  if (ss.nanim22 < 1 || code3(ss.krndgin) != "NRM") return;
  GinFiles f;
  double detl = 0;
  open_gin45(f, ss.krndgin, detl, "READ ");
  // a header of two numbers: the file holds the G-inverse in APY parts and
  // leaves omega A22^-1 to this run
  double omega = 0;
  const bool g_only = f.u45.binary && f.u45.rec.left() >= 8;
  if (g_only) omega = f.u45.rec.get<double>();
  const int32_t n = ss.nanim22;
  // with APY core animals the parts first: the dense block only when the
  // file holds an element between two non-core animals
  s2_apy_parts_t& P = s2_apy_parts();
  // Clears what an earlier run in the same process may have left. The operator is set up at its
  // first product, so it has to start empty for this pedigree.
  P = s2_apy_parts_t{};
  s2_a22inv_op() = s2_a22inv{};
  bool parts = false;
  for (int32_t g = 1; g <= n && !parts; ++g) parts = ss.itvec(ss.jangeno(g)) == 3;
  // NaN marks a coefficient not given yet (every one given is a number):
  // a pair given twice stops the run, the ones never given are 0
  const double unset = std::numeric_limits<double>::quiet_NaN();
  const auto dense = [&] {
    alloc_reported("H22ADD", n, n, [&] { ss.h22add.alloc(n, n); });
    ss.h22add.fill(unset);
  };
  const auto g_only_stop = [&](const std::string& why) {
    errl(1, ff("\"S2STEP\": ", dq(rtrim(filenames.fname)), " holds the G-inverse in APY parts (A22-inverse left to this run)"));
    errl(2, "... " + why);
    write_errlines(1, 2, true);
  };
  if (g_only && !parts) g_only_stop("no genotyped animal is typed 3 (APY core) in the pedigree file: give the core as in the H-inverse run");
  if (parts) {
    // shape fills rows and diag with zeros, so the NaN marks must be set after it.
    alloc_or_stop("H22 APY parts", [&] { P.shape(n, [&](int32_t g) { return ss.itvec(ss.jangeno(g)) == 3; }); });
    std::fill(P.rows.begin(), P.rows.end(), unset);
    std::fill(P.diag.begin(), P.diag.end(), unset);
  } else {
    dense();
  }
  // the parts into the dense block's lower triangle
  const auto to_dense = [&] {
    // The NaN marks are copied along with the values, so cells not yet given stay recognisable in
    // the dense block. A pair of two core animals is held in two cells of rows and is written
    // twice here, with the same value.
    dense();
    for (int32_t g = 1; g <= n; ++g) {
      for (int32_t c = 1; c <= P.nc; ++c) {
        const int32_t h = P.core[static_cast<size_t>(c - 1)] + 1;
        ss.h22add(std::max(g, h), std::min(g, h)) = P.rows[static_cast<size_t>(g - 1) * P.nc + c - 1];
      }
      if (!P.slot[static_cast<size_t>(g - 1)]) ss.h22add(g, g) = P.diag[static_cast<size_t>(g - 1)];
    }
    // An empty P (nc = 0) tells the products that Delta is dense, and clearing parts sends the
    // remaining records straight to h22add.
    P = s2_apy_parts_t{};
    parts = false;
  };
  const IdIndex index = animal_index();
  const auto animal_of = [&](int32_t id) { return index.find(id); };
  int64_t count = 0, skipped = 0, stored = 0;
  int32_t a = 0, b = 0, prev = 0, pa = 0;
  double c = 0;
  const auto refuse = [&](const std::string& what) {
    errl(1, " \"S2STEP\": coefficient " + std::to_string(count) + " of " + dq(rtrim(filenames.fname)) + ", animals " +
                std::to_string(a) + " and " + std::to_string(b) + ": " + what);
    errl(2, ff("... the add-on file holds each pair of genotyped animals once, its coefficient a number:"));
    errl(3, ff("    write it again (the H-inverse run, \"--hinv\")"));
    write_errlines(1, 3, true);
  };
  // the cell that holds the coefficient of a pair, once
  const auto put = [&](double& cell) {
    // NaN can serve as the mark of a free cell only because the read loop refuses non-finite
    // coefficients before any reach this point.
    if (!std::isnan(cell)) refuse("the pair is given a second time");
    cell = c;
  };
  while (gin45_next(f, a, b, c)) {
    ++count;
    if (!std::isfinite(c)) refuse("its value " + real_text(c) + " is not a finite number");
    // The first animal is looked up again only when it changes, which saves searches where
    // successive records share it. The test on count covers the first record, when prev does not
    // yet hold an identity from the file.
    if (count == 1 || a != prev) {
      pa = animal_of(a);
      if (pa < 1) unknown_id(a);
      prev = a;
    }
    const int32_t pb = b == a ? pa : animal_of(b);
    if (pb < 1) unknown_id(b);
    // A record naming an animal of type 1 is reported and skipped, not refused, whereas an
    // identity missing from the pedigree stops the run.
    if (ss.itvec(pa) == 1 || ss.itvec(pb) == 1) {
      screen() << ff(ss.itvec(pa) == 1 ? "invalid coeff in H22" : "invalid coeff. in H22", a, b) << '\n';
      ++skipped;
      continue;
    }
    const int32_t ga = ss.iangeno(pa), gb = ss.iangeno(pb);
    if (ga < 1 || gb < 1 || ga > n || gb > n) {
      screen() << ff("h22add skip invalid", ga, gb) << '\n';
      stop_tag("h22add skip invalid");
    }
    ++stored;
    if (parts) {
      const int32_t ca = P.slot[static_cast<size_t>(ga - 1)], cb = P.slot[static_cast<size_t>(gb - 1)];
      // Column gb of the core rows starts at (gb - 1) nc. With nc = 2 and genotyped animals 2 and
      // 5 as core 1 and 2, the pair (2, 5) goes to rows[8] here and to rows[3] on the next line,
      // so either animal's column can be read alone.
      if (ca) put(P.rows[static_cast<size_t>(gb - 1) * P.nc + ca - 1]);
      if (cb) P.rows[static_cast<size_t>(ga - 1) * P.nc + cb - 1] = c;
      if (ca || cb) continue;
      if (ga == gb) {
        put(P.diag[static_cast<size_t>(ga - 1)]);
        continue;
      }
      // The dense block is no way out for such a file, as its values lack the omega A22^-1 part
      // that is applied separately to the parts.
      if (g_only) g_only_stop(ff("an element between two animals not in the core:", a, b));
      // The first element between two different non-core animals ends the use of the parts. What
      // was read so far moves over, and this record is then stored below.
      to_dense();
    }
    // the lower triangle whichever animal the record names first
    put(ss.h22add(std::max(ga, gb), std::min(ga, gb)));
  }
  close_gin45(f);
  const auto given = [](double& x) {
    if (std::isnan(x)) x = 0.0;
  };
  if (parts) {
    std::for_each(P.rows.begin(), P.rows.end(), given);
    std::for_each(P.diag.begin(), P.diag.end(), given);
  } else {
    // Only the lower triangle is cleared of marks; the upper one still holds NaN until it is
    // mirrored further down.
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = j; i <= n; ++i) given(ss.h22add(i, j));
  }
  int l = 1;
  errl(l++, f2a("No. of \"Delta\" coefficients read", count, " from " + dq(rtrim(filenames.fname))));
  if (skipped > 0)
    errl(l++, f2a("... records naming non-genotyped animals, skipped", skipped, ""));
  write_errlines(1, l - 1, false);
  // Skipped records do not count as stored, so a file whose records all name animals without
  // genotypes ends here instead of giving a zero block.
  if (stored == 0) {
    errl(1, ff("\"S2STEP\": ", dq(rtrim(filenames.fname)), " holds no coefficient among the", n, " genotyped animals"));
    errl(2, ff("... it belongs to another set of genotypes: run the H-inverse again for this pedigree"));
    write_errlines(1, 2, true);
  }
  if (parts) {
    errl(1, ff("\"Delta\" held in APY parts: core animals =", P.nc, " genotyped =", n));
    if (g_only) errl(2, ff("... the G-inverse's parts; omega A22^-1 by sparse solves, omega =", omega));
    write_errlines(1, g_only ? 2 : 1, false);
    // A value of 0 says that the parts are already the whole of Delta, so no A22^-1 product is
    // needed.
    P.omega = g_only ? omega : 0.0;
  }
  // both triangles, for the products
  for (int32_t j = 1; j <= n && !parts; ++j)
    for (int32_t i = 1; i < j; ++i) ss.h22add(i, j) = ss.h22add(j, i);
  // The map from animal to running number was needed to place the records; jangeno, the reverse
  // map, is kept.
  ss.iangeno.clear();
}

// ------------------------------------------------------------ the driver

void s2step_prepare() {
  // The order matters: settings are checked before the option fields are fixed, the types and
  // effect levels come before the equation numbers and recoding, and the covariance and equation
  // set-up comes before the dense block and the data passes.
  check_settings444();
  s2step_options();
  s1step_setup1();
  // This is a warning only. The run goes on, and s2step_setup3 then returns without opening the
  // add-on file.
  if (singlestep.nanim22 < 1) {
    errl(1, ff("WARNING: \"Single step\" specified but NO animals marked as genotyped"));
    errl(2, ff("Proceed with caution & check solutions carefulley esp. if genetic groups are fitted"));
    write_errlines(1, 2, false);
    programmed_pause();
  }
  equation_nos();
  data_recode();
  write_modelsum();
  covs2parvec(true);
  s2step_setup2();
  // Trait-specific lambda builds one dense block per canonical trait from its own files, so the
  // add-on file is not read in that case.
  if (canon_lambda.mvlambda) build_superh1();
  else s2step_setup3();
  int32_t neq = 0;
  s2step_incore1(neq);
  s2step_incore2(neq);
}

// The solver gets the equation count from mmequations, as the count used inside s2step_prepare is
// local to it. tavrindone is reached only when s2step_pcg returns.
void single_step_iod444() {
  s2step_prepare();
  s2step_pcg(mmequations.neqns);
  tavrindone();
}

}  // namespace tvn
