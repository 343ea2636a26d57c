// The random-effect solution files: one "RnSoln_" file per random effect,
// with the back-transformed solutions of a principal-component effect
// ("-tr.dat"), the prediction error covariances of random-regression
// coefficients ("RRCovars_"), and the phantom genetic groups of the animal
// effect in a file of their own.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "common/densemme.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/geneticgroups.h"
#include "common/inorder.h"
#include "common/levels.h"
#include "common/likelihoods.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/pedigreelist.h"
#include "common/randomvars.h"
#include "common/randasfix.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "common/units.h"
#include "covariance/param.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "output/output.h"
#include "output/allsolns.h"
#include "output/combined.h"
#include "output/fasolns.h"
#include "output/outlier.h"
#include "output/randsoln.h"

namespace tvn {

std::string animal_type_label(int32_t type) {
  switch (type) {
    case 1: return "NOG";
    case 2: return "GEN";
    case 3: return "COR";
    case 9: return "GGR";
    default: return "xxx";
  }
}

bool read_diagonal_file(const std::string& file, int32_t first, int32_t last, std::vector<int32_t>& id,
                        std::vector<double>& value) {
  std::ifstream in(file);
  alloc_or_stop("alli/x", [&] {
    id.assign(static_cast<size_t>(std::max(last - first + 1, 0)), 0);
    value.assign(static_cast<size_t>(std::max(last - first + 1, 0)), 0.0);
  });
  int32_t h = first;
  std::string line;
  while (h <= last && read_text_line(in, line, file, h - first)) {
    FreeReader r(line);
    int32_t run = 0, code = 0;
    double x = 0;
    if (r.next(run) != ReadStatus::ok || r.next(code) != ReadStatus::ok ||
        r.next(x) != ReadStatus::ok || run != h)
      break;
    id[h - first] = code;
    value[h - first] = x;
    ++h;
  }
  if (h > last) {
    if (options.details)
      screen() << ff("read diagonal elemnts of general covariance matrix ", file) << '\n';
    return true;
  }
  id.clear();
  value.clear();
  errl(1, "read error \"" + file + "\" - abandoned");
  write_errlines(1, 1, false);
  return false;
}

double inverse_element(int32_t i, int32_t j) {
  if (i <= 0 || j <= 0) return 0.0;
  if (options.dense_mme) return get4_densemme(i, j, numbers.nsrow, densemme);
  if (i == j) return sparse.dia(i);
  const int64_t pos = factor_pos(sparse, i, j);
  return pos > 0 ? sparse.xspars(pos) : 0.0;
}

namespace {

void write_solution_files(const cfactor_t& factor);

// The state of the effect in hand, shared by the writer and its parts.
struct Effect {
  int32_t t = 0;
  std::string name;  // trimmed
  std::string code;  // covariance structure
  std::string wline;
  int32_t iped = 0;     // relationship matrix of an "NRM" or "SEX" effect
  int64_t nzero = 0;    // solutions exactly zero
  bool tr_open = false;      // "-tr.dat"
  bool rrcov_open = false;   // "RRCovars_"
  bool inverse = false;      // the storage holds the inverse
  int32_t m = 0;             // numbers.mfit
  Vec<double> T;             // (1..m) outlier denominators
  // outlier statistics: the factor at the estimates and the effect's
  // relationship inverse, read once
  const cfactor_t* factor = nullptr;
  aom_relation_t rel;
  std::vector<double> ustar; // (1..m) one level's solutions
  std::vector<double> L;     // (m x m) factor of a principal-component effect
  std::vector<double> V;     // (m x m) prediction error covariances of one level
  double& l(int32_t i, int32_t j) { return L[(i - 1) + static_cast<size_t>(j - 1) * m]; }
  double& v(int32_t i, int32_t j) { return V[(i - 1) + static_cast<size_t>(j - 1) * m]; }
  // factors L of the principal-component effects, by effect (factor-analytic pairs)
  std::vector<std::vector<double>> Lstack;
};

// Diagonal elements of the relationship matrix behind a general inverse,
// for the levels first..last, from name + ".hdiags" or name + ".gdiags".
struct Diagonals {
  std::string file;
  std::vector<int32_t> id;   // (first..last)
  std::vector<double> value;
  int32_t first = 1;
  bool read = false;
};

void read_diagonals(const Effect& ef, int32_t first, int32_t last, Diagonals& d) {
  namespace fs = std::filesystem;
  d = Diagonals{};
  d.first = first;
  for (const char* ext : {".hdiags", ".gdiags"}) {
    std::error_code ec;
    if (fs::exists(ef.name + ext, ec)) {
      d.file = ef.name + ext;
      break;
    }
  }
  if (d.file.empty()) return;
  d.read = read_diagonal_file(d.file, first, last, d.id, d.value);
}

// Lines of levels first..last of the effect in hand into the open files.
void normal_re(Effect& ef, int32_t first, int32_t last, Diagonals* held = nullptr) {
  const int32_t t = ef.t;
  const int32_t k = model.krfit(t), n = model.kkfit(t);
  const bool ped = ef.code == "NRM" || ef.code == "SEX";
  const bool se = solutions.solserrors;
  Diagonals diag;
  if (held) diag = std::move(*held);
  else if (se && ef.code == "GIN") read_diagonals(ef, first, last, diag);
  const bool fixed_levels = randasfix.psfixrand.allocated() && t <= randasfix.psfixrand.ubound() &&
                            randasfix.psfixrand(t);
  const auto& inb = nnrminverse.inbreed;
  // phantom genetic groups in the pedigree of the effect: its animals
  // without parents, fixed levels marked "grp"
  const geneticgroups_t& gg = geneticgroups;
  const bool phantoms = ef.code == "NRM" && gg.gengroups && gg.ggphantoms && t == gg.gkrand;
  // the polygenic effect of the genotyped animals alone ("a22only"): level
  // h is the genotyped animal of position h in their block
  const singlestep_t& ss = singlestep;
  std::vector<int32_t> animal_of;
  if (ped && ss.krndpoly >= 1 && t == ss.krndpoly && rtrim(mems.how_poly) == "a22only" && ss.itvec.allocated() &&
      ss.ieqkk.allocated()) {
    animal_of.assign(static_cast<size_t>(std::max(ss.nanim22, 0)) + 1, 0);
    const int64_t top = std::min(ss.itvec.ubound(), ss.ieqkk.ubound());
    for (int64_t a = std::max(ss.itvec.lbound(), ss.ieqkk.lbound()); a <= top; ++a) {
      const int32_t g = ss.ieqkk(a);
      if ((ss.itvec(a) == 2 || ss.itvec(a) == 3) && g >= 1 && g <= ss.nanim22)
        animal_of[static_cast<size_t>(g)] = static_cast<int32_t>(a);
    }
  }
  std::vector<int32_t> e(static_cast<size_t>(std::max(k, n)) + 1, 0);
  std::vector<double> packed;
  if (ef.rrcov_open) packed.resize(static_cast<size_t>(n) * (n + 1) / 2);
  const FFormat rrfmt("(i15,i9,10g16.8:/(10g16.8))");

  // label, identity and inbreeding (or minus the diagonal of the
  // relationship matrix) of level h
  auto describe = [&](int32_t h, std::string& label, int32_t& id, double& F) {
    label = "   ";
    F = 0;
    if (options.s1step && t == singlestep.krndgin && singlestep.itvec.allocated() &&
        h <= singlestep.itvec.ubound())
      label = animal_type_label(singlestep.itvec(h));
    if (ped) {
      const int32_t a = h < static_cast<int32_t>(animal_of.size()) && animal_of[static_cast<size_t>(h)] > 0
                            ? animal_of[static_cast<size_t>(h)]
                            : h;
      id = pedigreelist.idwec(a, ef.iped);
      if (!options.siremodel && inb.allocated() && a <= inb.ubound(1) && ef.iped <= inb.ubound(2))
        F = inb(a, ef.iped);
      if (fixed_levels && randasfix.asfixed.allocated() && randasfix.asfixed(h)) label = "fix";
      const auto& pl = pedigreelist;
      if (phantoms && pl.jdwec.allocated() && pl.kdwec.allocated() && a <= pl.jdwec.ubound(1) &&
          ef.iped <= pl.jdwec.ubound(2) && pl.jdwec(a, ef.iped) <= 0 && pl.kdwec(a, ef.iped) <= 0)
        label = "grp";
    } else {
      id = levels.rn_codes(h, t);
      if (diag.read) {
        if (diag.id[h - first] == id) {
          F = -diag.value[h - first];
        } else {
          screen() << ff("mismatch ID ", diag.file, id, diag.id[h - first], h) << '\n';
        }
      }
    }
  };
  // equation numbers of level h's coefficients in the current order (0: none)
  auto equations = [&](int32_t h, int32_t* eq) {
    const int32_t base = mudmap.rn_start(t) + k * (h - 1);
    for (int32_t i = 1; i <= std::max(k, n); ++i) {
      const int32_t old = base + i;
      eq[i] = old >= orders.ieqnew.lbound() && old <= orders.ieqnew.ubound() ? orders.ieqnew(old) : 0;
      if (eq[i] < 0) eq[i] = 0;
    }
  };

  // the plain lines of the main file alone: formatted by the threads,
  // written in level order
  if (!options.aomran && !options.principal && !ef.rrcov_open && !options.pymix_out && !diag.read) {
    std::atomic<int64_t> nzero{0};
    write_in_order(unit(rnsoln_unit), first, last, [&](int64_t level, std::string& text) {
      const auto h = static_cast<int32_t>(level);
      std::string label;
      int32_t id = 0;
      double F = 0;
      describe(h, label, id, F);
      thread_local std::vector<int32_t> eq;  // scratch of the formatting thread
      eq.assign(e.size(), 0);
      equations(h, eq.data());
      for (int32_t i = 1; i <= k; ++i) {
        const double s = eq[i] >= 1 ? solutions.solsave(eq[i]) : 0.0;
        if (s == 0.0) nzero.fetch_add(1, std::memory_order_relaxed);
        text += sol_line(rnsoln_unit, h, id, i, eq[i], t, s, F, 0.0, 0.0, 0.0, label);
        text += '\n';
      }
    });
    ef.nzero += nzero.load();
    return;
  }

  for (int32_t h = first; h <= last; ++h) {
    std::string label;
    int32_t id = 0;
    double F = 0;
    describe(h, label, id, F);
    if (options.aomran) calc_tdiag(*ef.factor, false, t, h, k, ef.rel, randomvars, ef.T);
    equations(h, e.data());
    for (int32_t i = 1; i <= k; ++i) {
      const double s = e[i] >= 1 ? solutions.solsave(e[i]) : 0.0;
      if (s == 0.0) ++ef.nzero;
      double w = 0, aom = 0;
      if (options.aomran) {
        w = solutions.uv(i, h);
        aom = ef.T(i) > numbers.zero ? w / std::sqrt(ef.T(i)) : 0.0;
      }
      write_sol(rnsoln_unit, h, id, i, e[i], t, s, F, ef.T(i), w, aom, label);
      if (options.principal) {
        ef.ustar[i] = s;
        if (se) ef.v(i, i) = e[i] >= 1 ? solutions.solerrs(e[i]) : 0.0;
      }
    }
    if (ef.rrcov_open) {
      size_t q = 0;
      for (int32_t a = 1; a <= n; ++a)
        for (int32_t b = a; b <= n; ++b) packed[q++] = inverse_element(e[a], e[b]);
      std::vector<FArg> items{id, h};
      for (double x : packed) items.emplace_back(x);
      for (const std::string& s : rrfmt.lines(items)) unit(rrcovars_unit) << s << '\n';
    }
    if (options.principal) {
      if (k >= 2 && se && ef.inverse)
        for (int32_t i = 1; i < k; ++i)
          for (int32_t j = i + 1; j <= k; ++j) ef.v(i, j) = ef.v(j, i) = inverse_element(e[i], e[j]);
      for (int32_t r = 1; r <= n; ++r) {
        double s = 0;
        for (int32_t j = 1; j <= k; ++j) s += ef.l(r, j) * ef.ustar[j];
        double pev = 0;
        if (se && ef.inverse)
          for (int32_t i = 1; i <= k; ++i)
            for (int32_t j = 1; j <= k; ++j) pev += ef.l(r, i) * ef.v(i, j) * ef.l(r, j);
        solutions.serrpc = pev;
        write_sol(rnsoln_tr_unit, h, id, r, 0, t, s, F, 0.0, 0.0, 0.0, label);
      }
    }
  }
}

// The factor L of the covariance matrix of effect t (L L', kkfit rows,
// krfit columns) at the estimates; the parameters of the matrices before it
// are counted off a copy, so the estimates stay untouched.
void pc_factor(Effect& ef) {
  std::fill(ef.L.begin(), ef.L.end(), 0.0);
  if (!estimates.parvec.allocated()) return;
  std::vector<double> x(estimates.parvec.begin(), estimates.parvec.end());
  std::vector<double> scratch(ef.L.size());
  int32_t ipos = estimates.nrparm;
  bool invalid = false;
  for (int32_t k = 1; k < ef.t; ++k)
    if (rtrim(model.kovrnd(k)) != "PEQ") parvec2covs(x.data(), k, ipos, ef.m, scratch.data(), invalid);
  parvec2covs(x.data(), ef.t, ipos, ef.m, ef.L.data(), invalid);
}

void open_solution_files(Effect& ef, const std::string& name) {
  unit_open(rnsoln_unit, "RnSoln_" + name + ".dat", false);
  if (options.rnsol_head) unit(rnsoln_unit) << ef.wline << '\n';
  if (options.principal) {
    unit_open(rnsoln_tr_unit, "RnSoln_" + name + "-tr.dat", false);
    ef.tr_open = true;
    if (options.rnsol_head) unit(rnsoln_tr_unit) << ef.wline << '\n';
  }
}

void close_solution_files(Effect& ef) {
  if (unit_isopen(rnsoln_unit)) unit_close(rnsoln_unit);
  if (ef.tr_open) unit_close(rnsoln_tr_unit);
  ef.tr_open = false;
}

// Levels of random effect t treated as fixed: the animals of its pedigree
// named in the PSEUDOFIX entries of the effect.
void mark_fixed_levels(int32_t t, const std::string& name) {
  const int32_t p = pedigreelist.iranno.allocated() && t <= pedigreelist.iranno.ubound()
                        ? pedigreelist.iranno(t)
                        : 0;
  if (p < 1) stop_tag("invalid as fixed");
  const int32_t n = pedigreelist.nannew(p);
  alloc_or_stop("alloc asfix-sol", [&] {
    randasfix.asfixed.clear();
    randasfix.asfixed.alloc_b(Bounds{0, n});
  });
  randasfix.asfixed.fill(false);
  for (int32_t k = 1; k <= randasfix.npsfix; ++k) {
    if (rtrim(randasfix.psfixname(k)) != name) continue;
    for (int32_t j = 1; j <= n; ++j)
      if (pedigreelist.idwec(j, p) == randasfix.psfixcode(k)) {
        randasfix.asfixed(j) = true;
        break;
      }
  }
}

}  // namespace

void write_randsolns() {
  if (options.pedigrees && !options.siremodel) get_inbreed();
  if (options.aomran) {
    // the outlier statistics rest on the Cholesky factor at the estimates:
    // the mark of the inverse goes, a new factorisation is forced
    densemme.how_factor = densemme.dense_pack ? "dpptrf" : "dpotrf";
    if (likelihoods.current.allocated()) likelihoods.current.fill(0.0);
    bool rebuilt = false, found = false, invalid = false;
    double logl = 0, m2logl = 0;
    setget_cfactor(estimates.parvec.data(), estimates.nparm, -1, rebuilt, false, true, found, invalid,
                   logl, m2logl);
    if (invalid) {
      errl(1, ff("Outlier statistics: the covariance matrices at the estimates are not valid"));
      errl(2, ff("-> no factor of the mixed model equations to form them from"));
      write_errlines(1, 2, true);
    }
  }
  write_solution_files(analysis_cfactor());
}

void write_randsolns(const cfactor_t& factor) {
  if (options.pedigrees && !options.siremodel) get_inbreed();
  write_solution_files(factor);
}

namespace {

void write_solution_files(const cfactor_t& factor) {
  estimates.mestep = 1;

  const geneticgroups_t& gg = geneticgroups;
  Effect ef;
  ef.m = std::max(numbers.mfit, 1);
  ef.T.alloc(ef.m);
  ef.ustar.assign(ef.m + 1, 0.0);
  ef.L.assign(static_cast<size_t>(ef.m) * ef.m, 0.0);
  ef.V.assign(ef.L.size(), 0.0);
  ef.Lstack.assign(static_cast<size_t>(std::max(numbers.krand, 0)) + 1, ef.L);
  // the storage holds the factor when outlier statistics are asked for
  ef.inverse = !options.aomran && inverse_held(likelihoods);
  ef.factor = &factor;

  for (int32_t t = 1; t <= numbers.krand; ++t) {
    if (model.semiprnd.allocated() && t <= model.semiprnd.ubound() && model.semiprnd(t)) continue;
    ef.t = t;
    ef.name = rtrim(model.krandom(t));
    ef.code = rtrim(model.kovrnd(t));
    ef.nzero = 0;
    ef.rrcov_open = false;
    std::fill(ef.V.begin(), ef.V.end(), 0.0);
    const bool fixed_levels = randasfix.psfixrand.allocated() &&
                              t <= randasfix.psfixrand.ubound() && randasfix.psfixrand(t);
    if (fixed_levels) mark_fixed_levels(t, ef.name);

    const int32_t nlev = levels.rn_nlev(t);
    const bool groups_here = t == gg.gkrand && gg.ggphantoms;
    const bool group_effect = t == gg.krndggrp && gg.ggphantoms;
    // the lines of the genomic effect of a single-step run and of the
    // marker effect's animals end in their animal types
    const bool typed = (options.s1step && t == singlestep.krndgin && singlestep.itvec.allocated()) ||
                       t == singlestep.krndmark;
    const int32_t g = groups_here ? std::clamp<int32_t>(singlestep.nan_type(9), 0, nlev) : 0;
    // the relationship diagonals of the levels of the first file, read
    // before its header names their column
    Diagonals diag;
    if (!group_effect && t != singlestep.krndmark && solutions.solserrors && ef.code == "GIN")
      read_diagonals(ef, 1, nlev - g, diag);
    ef.wline = get_wline(t, ef.iped, typed, diag.read);
    if (!group_effect) {
      open_solution_files(ef, ef.name);
      if (!options.principal && options.randreg && solutions.solserrors && model.kkfit(t) >= 2 &&
          ef.inverse) {
        unit_open(rrcovars_unit, "RRCovars_" + ef.name + ".dat", false);
        ef.rrcov_open = true;
      }
    }
    if (options.principal) {
      pc_factor(ef);
      if (options.fa_model) ef.Lstack[static_cast<size_t>(t)] = ef.L;
    }
    if (options.aomran) {
      alloc_or_stop("alloc aom uu", [&] {
        solutions.uv.alloc(std::max(model.krfit(t), 1), std::max(nlev, 1));
      });
      ef.rel = aom_relation(t);
      aom_numerator(t, ef.rel, solutions.solsave, randomvars, solutions.uv);
    }

    // the groups as the last levels, from their type in the codes file; in a
    // pedigree they are animals among the others
    if (groups_here && g > 0) {
      normal_re(ef, 1, nlev - g, &diag);
      close_solution_files(ef);
      open_solution_files(ef, rtrim(gg.rr_ggroups));
      normal_re(ef, nlev - g + 1, nlev);
    } else if (group_effect) {
      // its levels went with the animal effect
    } else if (t == singlestep.krndmark) {
      marker_re(t, ef.L, ef.m, ef.nzero);
    } else {
      normal_re(ef, 1, nlev, &diag);
    }

    screen() << fformat("(i4,2x,a,i8,2x,a,i8)", {t, padto(ef.name, 20),
                                                 static_cast<int64_t>(model.krfit(t)) * nlev,
                                                 "zero soln.s", ef.nzero})
             << '\n';
    close_solution_files(ef);
    if (ef.rrcov_open) unit_close(rrcovars_unit);
    ef.rrcov_open = false;

    if (options.fa_model && t >= 2 && model.diagonal(t))
      ffa_model(t, ef.Lstack[static_cast<size_t>(t - 1)], ef.m);
    if (fixed_levels) randasfix.asfixed.clear();
    if (options.aomran) {
      solutions.uv.clear();
      ef.rel = aom_relation_t{};
    }
  }
  if ((options.s1step || options.s5step) && singlestep.krndpoly >= 1) poly_model();
  if (gg.gengroups && !gg.ggphantoms) write_totalebv();
  if (options.pymix_out) close_allsolns();
}

}  // namespace

}  // namespace tvn
