// A covariance matrix of one random effect joined to the model terms that
// carry its name, trait by trait: cross-references, structure code,
// random-regression settings, the subject column and the order check. Also
// the basis codes of random-regression options.
#include <algorithm>
#include <string>

#include "common/fformat.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/residualvars.h"
#include "common/semiparam.h"
#include "common/units.h"
#include "data/mudmap.h"
#include "parfile/parfile.h"

namespace tvn::m2m {

// Translates the three-letter option into the numeric code that phimatrix() later switches on. The
// caller's code is set only on a match, and an unknown option stops the run with the term quoted.
void check_rropt(const std::string& type, int32_t nfit, int32_t& code, std::string_view term) {
  static const struct {
    const char* name;
    int32_t code;
  } table[] = {{"POL", 0}, {"LEG", 1}, {"BSP", 2}, {"EIG", 4}, {"ONE", 8}, {"USR", 9}, {"IDE", -1}};
  for (const auto& e : table) {
    if (type != e.name) continue;
    code = e.code;
    // phimatrix() prepares the Legendre coefficients only if this flag is set.
    if (code == 1) options.legendre = true;
    // With every coefficient equal to 1, further functions would merely repeat the first. This
    // gives a warning and the run goes on.
    if (code == 8 && nfit != 1) {
      screen() << ff("WARNING: basis functions with all coefficients = 1 chosen") << '\n'
               << ff("         but order of fit given is > 1 =", nfit) << '\n';
      tvn_caution();
    }
    return;
  }
  errl(2, ff("Invalid option for RR basis function ", quoted(term)));
  model_error(1);
}

// "anim(3,LEG)" gives "anim"; a term without a bracket is returned whole, less its trailing
// blanks.
std::string term_name(std::string_view r) {
  const int m = findsym(r, 20, '(');
  return rtrim(m > 0 ? ladj(mid(r, 1, m - 1)) : r);
}

int32_t rr_count(std::string_view r) {
  const std::string s = pad20(r);
  const int m = findsym(s, 20, '(');
  // The count ends at the first comma or, without one, at ")". A term with neither stops the run,
  // so a plain name is not accepted here.
  int c = findsym(s, 20, ',');
  if (c == 0) c = findsym(s, 20, ')');
  if (c == 0) {
    errl(2, ff("Miss-specification of RR ? ", quoted(s)));
    model_error(1);
  }
  int32_t n = 0;
  if (!read_count(mid(s, m + 1, c - 1), n)) {
    errl(2, ff("Error reading order of fit in ", quoted(s)));
    model_error(1);
  }
  return n;
}

namespace {

// Term j of trait t belongs to matrix k (a plain random effect).
void claim_term(int32_t k, int j, int t) {
  // kranno and nranno are inverse to each other: matrix to term and term to matrix within a trait.
  // An effect in traits 1 and 3 ends with nnq = 2 and the column 1, 3 in kqrun.
  model.kranno(k, t) = j;
  model.nranno(j, t) = k;
  model.kqrun(++model.nnq(k), k) = t;
  if (options.randreg) {
    // These settings are held once per matrix, so those of the last trait matched stand.
    model.kkmeta(k) = model.irmeta(j, t);
    model.rrtype(k) = model.irtype(j, t);
    model.rrdegree(k) = model.spldegree(j, t);
    model.ksfit(k, t) = rr_count(model.random(j, t));
    const int32_t m = model.kkmeta(k);
    // The largest order of fit on a control variable sets how many basis functions phimatrix()
    // evaluates for it.
    if (m >= 1) model.mrrfit(m) = std::max(model.mrrfit(m), model.ksfit(k, t));
  }
  mudmap.miss_iq(j, t) = 0;
  model.kovrnd(k) = model.covrand(j, t);
  // -1 means that no subject column is known yet. An NRM effect, or the sole random effect of the
  // trait, supplies it; once set, it is left alone.
  if (mudmap.subject(t) != -1) return;
  if (options.siremodel) {
    screen() << ff("sire model analysis - no \"subject\" set - temporary fix:") << '\n'
             << ff(" assuming new subject begins when trait no. decreases ") << '\n';
  } else if (model.kovrnd(k) == "NRM" || numbers.nrand(t) == 1) {
    mudmap.subject(t) = mudmap.rn_dcolno(j, t);
  } else {
    errl(2, ff("The model given does not allow TAVRIN ", "to determine the SUBJECT of recording"));
    errl(3, ff("Please add a SUBJ statement in MODEL part"));
    model_error(2);
  }
}

}  // namespace

// With one model for all traits only trait 1 is matched; the matrix is then
// fitted in every trait, as the model of trait 1 stands for all of them.
void fit_in_all_traits(int32_t k, bool rr) {
  // With nq = 3 and a match in trait 1, the column of kqrun becomes 1, 2, 3 and nnq 3.
  if (!options.equal_model || model.nnq(k) != 1) return;
  for (int t = 2; t <= state.nq; ++t) {
    model.kqrun(++model.nnq(k), k) = t;
    if (rr) model.ksfit(k, t) = model.ksfit(k, 1);
  }
}

// Looks for the name among the random terms first and among the penalised covariables only if that
// fails, then checks the dimension of the matrix against the model.
void random_regular(int32_t k) {
  const std::string name = rtrim(model.krandom(k));
  bool found = false;
  for (int t = 1; t <= state.nqq; ++t)
    for (int j = 1; j <= numbers.nrand(t); ++j)
      if (term_name(pad20(model.random(j, t))) == name) {
        claim_term(k, j, t);
        found = true;
        // At most one term per trait is joined to a matrix.
        break;
      }

  if (!found && options.semipar)
    for (int t = 1; t <= state.nqq; ++t)
      for (int c = 1; c <= numbers.ncov(t); ++c) {
        if (term_name(pad20(model.covar(c, t))) != name || model.covcov(c, t) == "XXX") continue;
        model.kovrnd(k) = model.covcov(c, t);
        semiparam.cv_miss_iq(c, t) = 0;
        semiparam.cv_nranno(c, t) = k;
        // The minus sign tells a covariable from a random term: covariable 2 is stored as -2.
        model.kranno(k, t) = -c;
        model.kqrun(++model.nnq(k), k) = t;
        model.semiprnd(k) = true;
        // A covariable counts as one coefficient per trait in the sum checked below.
        if (options.randreg) model.ksfit(k, t) = 1;
        found = true;
        break;
      }

  if (!found) {
    errl(2, ff("Mismatch in random effects name ? ", quoted(name)));
    model_error(1);
  }
  fit_in_all_traits(k, options.randreg);

  if (options.randreg) {
    // The matrix needs a row for each coefficient in each trait: 3 coefficients in both of two
    // traits call for dimension 6.
    int64_t sum = 0;
    for (int t = 1; t <= state.nq; ++t) sum += model.ksfit(k, t);
    if (sum != model.kkfit(k)) {
      std::string l = " Miss-match RR order of fit \"" + fmt_i(k, 4) + fmt_i(model.kkfit(k), 6);
      for (int t = 1; t <= state.nq; ++t) l += fmt_i(model.ksfit(k, t), 6);
      errl(2, l);
      model_error(1);
    }
  } else {
    for (int t = 1; t <= state.nq; ++t) {
      model.kqrun(t, numbers.krand + 1) = t;
      model.kqrun(t, numbers.krand + 2) = t;
    }
  }
  if (model.kovrnd(k) == "PEQ") {
    residualvars.peq_model = true;
    residualvars.krndpeq = k;
    if (options.randreg) tvn_notyet();
  }
  // Without random regression there is one row per trait, so an effect fitted in two traits does
  // not go with a matrix of dimension 3.
  if (!options.randreg && model.nnq(k) != model.kkfit(k)) {
    errl(2, ff("Mismatch: size of cov. matrix & model spec.s "));
    errl(3, ff("Random effect: ", quoted(name)));
    errl(4, ff("Dimension of covariance matrix given   ", model.kkfit(k)));
    errl(5, ff("No. of traits this effect is fitted for", model.nnq(k)));
    model_error(4);
  }
}

}  // namespace tvn::m2m
