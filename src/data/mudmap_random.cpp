// Random-effect terms with their random-regression options, the control
// variables of random regression, the bookkeeping arrays of the covariance
// matrices with the per-matrix set-up, and the effect carrying explicit
// genetic groups.
#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "common/datafile.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/plpool.h"
#include "common/randasfix.h"
#include "common/semiparam.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "data/mudmap.h"
#include "parfile/parfile.h"

namespace tvn::m2m {

namespace {

// Being declared as not returning, it lets the checks in rr_term() go on without an else branch.
[[noreturn]] void term_error(const char* text, const std::string& r) {
  errl(2, ff(text, quoted(r)));
  model_error(1);
}

// Random-regression term r = name(count,TYPE[option][,control]) of term i
// of trait t.
void rr_term(const std::string& r, int po, int i, int t) {
  // without random regression the arrays of control variables do not exist
  if (!options.randreg) term_error("RR effect given in an analysis that is not random regression : ", r);
  datposition(ladj(mid(r, 1, po - 1)), t, t, mudmap.rn_dcolno(i, t), mudmap.rn_trno(i, t), true);
  // The comma is compulsory: it ends the count and places the type option, which is read at fixed
  // distances from it.
  const int pm = findsym(r, 20, ',');
  if (pm == 0) term_error("Missing comma in RR effect ", r);
  if (!read_count(mid(r, po + 1, pm - 1), model.kfitrnd(i, t)))
    term_error("Error reading order of fit in ", r);
  const int pc = findsym(r, 20, ')');
  if (pc == 0) {
    errl(2, ff("Missing", " ", "\")\"", " in RR effect ", quoted(r)));
    model_error(1);
  }
  // pe is the end of the type option: the second comma if there is one, else the closing bracket.
  // In "anim(3,BSPQ,age)" pm is 7, pe 12 and pc 16, so the type is characters 8 to 10, the degree
  // letter 11 and the control variable 13 to 15.
  int pe = pc;
  for (int c = pm + 1; c <= pc; ++c)
    if (at(r, c) == ',') {
      pe = c;
      break;
    }
  if (pe - 1 < pm + 3) term_error("RR type option too short ", r);
  std::string type = mid(r, pm + 1, pm + 3);
  capitalise(type, 3);
  check_rropt(type, model.kfitrnd(i, t), model.irtype(i, t), r);
  // Code 2 is BSP in the table of check_rropt(). Without a degree letter the character read is the
  // comma or bracket after the type, which spline_degree() refuses.
  if (model.irtype(i, t) == 2) {
    char c = at(r, pm + 4);
    model.spldegree(i, t) = spline_degree(c);
  } else if (model.irtype(i, t) == 4) {
    // Code 4 is EIG. Its digit is no degree but picks the form of the decomposition in
    // eigenbasis(); without a digit it is form 1.
    const char c = at(r, pm + 4);
    model.spldegree(i, t) = is_digit(c) ? c - '0' : 1;
  }
  // With a single control variable there is nothing to choose, so a name given in the term is not
  // compared.
  if (numbers.mmeta == 1) {
    model.irmeta(i, t) = 1;
    model.jrmeta(1, t) = i;
    return;
  }
  // With several control variables the name has to agree with one of them, trailing blanks aside.
  // irmeta then leads from the term to the control variable and jrmeta back; if several terms of a
  // trait share a control variable, jrmeta keeps the last.
  const std::string control = rtrim(mid(r, pe + 1, pc - 1));
  for (int j = 1; j <= numbers.mmeta; ++j)
    if (rtrim(model.rrcontrol(j)) == control) {
      model.irmeta(i, t) = j;
      model.jrmeta(j, t) = i;
      return;
    }
  errl(2, ff(" No match for RR control variable found ", r));
  model_error(1);
}

}  // namespace

// Reads the terms of traits 1 to nqq, finds the data column of each and the largest number of
// levels, then copies trait 1 to the other traits under an equal model. The covariance codes read
// here come from covrand, not from the matrices, which are matched later.
void random_terms() {
  const int32_t nq = state.nq, mr = numbers.mrand;
  if (options.randreg)
    alloc_or_stop("all irmeta", [&] {
      // Row 0 belongs to no random term: control_variables() puts the number of the
      // measurement-error control variable there.
      model.irmeta.alloc_b(Bounds{0, mr}, Bounds{1, nq});
      model.jrmeta.alloc(numbers.mmeta, nq);
    });
  model.ngeneff.fill(0);
  levels.rn_maxlev = 0;
  // Marks a column as not yet found, distinct from the -9 tested below.
  mudmap.rn_dcolno.fill(-99);
  for (int t = 1; t <= state.nqq; ++t)
    for (int i = 1; i <= numbers.nrand(t); ++i) {
      const std::string r = pad20(model.random(i, t));
      const int po = findsym(r, 20, '(');
      if (po == 0) datposition(r, t, t, mudmap.rn_dcolno(i, t), mudmap.rn_trno(i, t), true);
      else rr_term(r, po, i, t);
      const std::string& cov = model.covrand(i, t);
      // Effects with these codes are counted as genetic and leave rn_maxlev alone, so no maximum
      // number of levels is asked of them in the data file.
      if (cov == "NRM" || cov == "SEX") {
        // A column of -9 cannot index the data file's level counts; the number of genetic groups
        // is used in their place.
        ++model.ngeneff(t);
      } else if (mudmap.rn_dcolno(i, t) == -9) {
        levels.rn_maxlev = std::max(levels.rn_maxlev, geneticgroups.nggroups);
      } else {
        // The upper limit declared for the column serves here, and a value below 1 counts as not
        // given and stops the run.
        const int32_t b = datafile.mlevels(mudmap.rn_dcolno(i, t), t);
        if (b < 1) {
          errl(2, ff("No max. no. of levels specified for ", quoted(r), " ?"));
          model_error(1);
        }
        levels.rn_maxlev = std::max(levels.rn_maxlev, b);
      }
    }
  if (!options.equal_model) return;
  for (int t = 2; t <= nq; ++t)
    for (int i = 1; i <= numbers.nrand(1); ++i) {
      mudmap.rn_dcolno(i, t) = mudmap.rn_dcolno(i, 1);
      mudmap.rn_trno(i, t) = mudmap.rn_trno(i, 1);
      model.covrand(i, t) = model.covrand(i, 1);
      if (options.randreg) {
        model.kfitrnd(i, t) = model.kfitrnd(i, 1);
        model.irtype(i, t) = model.irtype(i, 1);
      }
    }
}

// Must run between random_terms(), which allocates irmeta, and matrices(), whose matching fills
// the arrays cleared here. Run later, it would wipe those results.
void control_variables() {
  const int32_t nq = state.nq, mm = numbers.mmeta, kr = numbers.krand;
  levels.mm_maxlev = 0;
  alloc_or_stop("alloc meta", [&] {
    mudmap.mm_dcolno.alloc(mm, nq);
    mudmap.mm_trno.alloc(mm, nq);
    // Element 0 is for me_control, elements 1 to krand for the covariance matrices.
    model.kkmeta.alloc_b(Bounds{0, kr});
    model.rrtype.alloc(kr);
    model.rrdegree.alloc(kr);
    model.mrrfit.alloc(mm);
    model.ksfit.alloc(kr, nq);
    model.kzfit.alloc(numbers.mrand, nq);
  });
  for (int t = 1; t <= state.nqq; ++t)
    for (int j = 1; j <= numbers.nmeta(t); ++j) {
      const std::string& name = model.rricontrol(j, t);
      datposition(name, t, t, mudmap.mm_dcolno(j, t), mudmap.mm_trno(j, t));
      const int32_t b = datafile.mlevels(mudmap.mm_dcolno(j, t), t);
      if (b < 1) {
        errl(2, ff("No max. no. of levels specified for ", quoted(name), " ?"));
        model_error(1);
      }
      levels.mm_maxlev = std::max(levels.mm_maxlev, b);
    }
  if (options.equal_model)
    for (int t = 2; t <= nq; ++t)
      for (int j = 1; j <= numbers.nmeta(1); ++j) {
        mudmap.mm_dcolno(j, t) = mudmap.mm_dcolno(j, 1);
        mudmap.mm_trno(j, t) = mudmap.mm_trno(j, 1);
      }
  // Zeros are needed because mrrfit is built up as a running maximum and ksfit is summed over all
  // traits, including those in which an effect does not occur.
  model.mrrfit.fill(0);
  model.ksfit.fill(0);
  model.kzfit.fill(0);
  model.kkmeta.fill(0);
  model.rrtype.fill(0);
  model.rrdegree.fill(0);
  // A single control variable must also be that of the measurement-error variances, so its name is
  // not looked up.
  if (mm == 1) {
    model.kkmeta(0) = 1;
    return;
  }
  for (int j = 1; j <= mm; ++j)
    if (rtrim(model.rrcontrol(j)) == rtrim(model.me_control)) {
      model.kkmeta(0) = j;
      for (int t = 1; t <= nq; ++t) model.irmeta(0, t) = j;
      return;
    }
  errl(2, ff("Control variable for ME var.s not found ", "\"", pad20(model.me_control), "\""));
  model_error(1);
}

// Allocates the cross-references between matrices and model terms, sets the starting values, then
// matches each matrix by name. It needs the codes and columns left by random_terms() and, for
// penalised splines, the semipar flag set by covariables().
void matrices() {
  const int32_t nq = state.nq, kr = numbers.krand, mr = numbers.mrand;
  if (!model.kovrnd.allocated())
    alloc_or_stop("alloc kovrnd88", [&] {
      model.kovrnd.alloc(kr);
      model.kovrnd.fill("XXX");
    });
  alloc_or_stop("alloc kranno88", [&] {
    model.kranno.alloc(kr, nq);
    model.nranno.alloc(mr, nq);
    model.nnq.alloc(kr);
    model.ksigam.alloc(kr + 2);
    // A column lists the traits of one matrix, row by row. A joint matrix lists those of its first
    // effect and then those of its second, hence 2 * nq rows: up to 6 for three traits. Column 0
    // and the two after krand hold plain trait numbers.
    model.kqrun.alloc_b(Bounds{1, 2 * nq}, Bounds{0, kr + 2});
    model.semiprnd.alloc(kr);
    model.semipno.alloc(kr);
    model.mark_sigam.alloc(mr, nq);
  });
  // -1 means the term is in no joint matrix; random_sigam() marks the first effect with 1 and the
  // second with 2.
  model.mark_sigam.fill(-1);
  // random_sigam() stops if these arrays are missing, so options.sigam must be set beforehand for
  // any name with a "+".
  if (options.sigam)
    alloc_or_stop("all kranno2", [&] {
      model.kranno2.alloc(kr, nq);
      model.nranno2.alloc(mr, nq);
      model.nnq2.alloc(kr);
      model.add_sigam.alloc(mr, nq);
    });
  model.kovrnd.fill("IDE");
  if (options.semipar)
    alloc_or_stop("all cv_nranno", [&] {
      semiparam.cv_nranno.alloc(numbers.mcov, nq);
      semiparam.cv_miss_iq.alloc(numbers.mcov, nq);
      semiparam.cv_miss_iq.fill(-1);
    });
  for (int t = 1; t <= nq; ++t) model.kqrun(t, 0) = t;

  if (options.pool_bond) {
    auto preset = [&](int32_t k, const char* code) {
      // A pool number outside 1 to kr is passed over and leaves the codes as they are.
      if (k >= 1 && k <= kr) model.kovrnd(k) = code;
    };
    preset(plpool.igen, "NRM");
    preset(plpool.icsq, "IDE");
    preset(plpool.imat, "NRM");
  }

  // An array already there is kept if it is long enough for all matrices.
  if (!randasfix.psfixrand.allocated() || randasfix.psfixrand.ubound() < kr)
    alloc_or_stop("alloc kranno88", [&] { randasfix.psfixrand.alloc(kr); });
  for (int k = 1; k <= kr; ++k) {
    // A "+" in the name makes the matrix a joint one: "dir+mat" has it at 4, and that position is
    // handed on to split the name.
    const int p = findsym(model.krandom(k), 20, '+');
    if (p >= 1) random_sigam(k, p);
    else random_regular(k);
    // Has to be read after the matching above, which replaces the starting value by the code of
    // the model term.
    const std::string& code = model.kovrnd(k);
    if (code == "NRM" || code == "SEX") {
      for (int j = 1; j <= randasfix.npsfix; ++j)
        if (rtrim(randasfix.psfixname(j)) == rtrim(model.krandom(k))) {
          randasfix.psfixrand(k) = true;
          break;
        }
    } else if (code == "HIN") {
      // Only one matrix may have the code HIN; krndgin doubles as the sign that one was met.
      if (singlestep.krndgin >= 1) stop_tag("more than 1 hin");
      singlestep.krndgin = k;
      screen() << ff("krndgin set to", k) << '\n';
    }
  }
}

// Settles which random effect the genetic groups belong to and where their make-up is read from.
// It relies on the codes set by matrices().
void genetic_groups() {
  auto& g = geneticgroups;
  const int32_t kr = numbers.krand;
  // the group effect has no data column, while an effect with a pedigree takes
  // the codes of its animals from the data
  const int32_t kg = g.krndggrp;
  if (kg >= 1 && kg <= kr && (model.kovrnd(kg) == "NRM" || model.kovrnd(kg) == "SEX")) {
    errl(1, ff("Genetic groups fitted as random effect ", quoted(model.krandom(kg)), " with option ",
               model.kovrnd(kg)));
    errl(2, ff(" ... explicit groups need a random effect of their own"));
    write_errlines(1, 2, true);
  }
  // An effect number given beforehand is kept. Otherwise the first matrix with the wanted code is
  // taken: NRM if there is a pedigree, GIN if not, passing over the polygenic effect under
  // "a22only".
  if (g.gkrand < 1) {
    const char* want = options.pedigrees ? "NRM" : "GIN";
    for (int k = 1; k <= kr; ++k) {
      if (mems.how_poly == "a22only" && k == singlestep.krndpoly) continue;
      if (model.kovrnd(k) == want) {
        g.gkrand = k;
        break;
      }
    }
    if (g.gkrand < 1) {
      errl(1, ff("\"Animal\"", " effect relating to genetic groups not found"));
      errl(2, ff(" ... suggest you specify it explicitly in .par file"));
      write_errlines(1, 2, true);
      throw tavrin_exit{1};  // not reached
    }
  }
  const int32_t k = g.gkrand;
  // A number given beforehand may lie beyond krand. The code is then empty and the run ends in the
  // last branch below, without reading outside the array.
  const std::string code = k <= kr ? model.kovrnd(k) : "";
  // A positive scale selects the message on group proportions, any other value the one on
  // founders.
  const bool scaled = g.ggscale > 0;
  std::string line3;
  if (code == "NRM") {
    g.ggrpeds = true;
    line3 = scaled ? ff("Read genetic group proportions from pedigree file!")
                   : ff("Read ", "\"founders\"", " for genetic groups from pedigree file!");
  } else if (code == "GIN") {
    line3 = scaled ? ff("Read genetic group proportions from .codes file!")
                   : ff("Read ", "\"founders\"", " for genetic groups from .codes file!");
  } else {
    screen() << ff("gkrand - wrong kovrnd", k, " ", code) << '\n';
    throw tavrin_exit{1};
  }
  errl(1, ff("\"Animal\"", " effect corresponding to genetic groups"));
  errl(2, ff("set to ", quoted(model.krandom(k)), " ", code));
  errl(3, line3);
  write_errlines(1, 3, false);
}

// Must come after matrices() and before genetic_groups(), which stops when krndggrp points to an
// NRM effect. Here that number moves to gkrand and krndggrp becomes -1, so that test no longer
// applies.
void phantom_groups() {
  auto& g = geneticgroups;
  const int32_t k = g.krndggrp;
  // With k = 2 and gkrand unset or 2 the change is made; if gkrand is 1, groups and animal effect
  // are separate and nothing is touched.
  if (k < 1 || k > numbers.krand || model.kovrnd(k) != "NRM" || (g.gkrand >= 1 && g.gkrand != k)) return;
  g.gkrand = k;
  g.krndggrp = -1;
  errl(1, ff("Phantom genetic groups: parents in the pedigree of random effect ", quoted(model.krandom(k))));
  errl(2, ff(" ... the groups have no covariance matrix of their own: they enter as fixed"));
  write_errlines(1, 2, false);
}

}  // namespace tvn::m2m
