// Covariable terms of the model: [effect*]name(count[,TYPE[degree]]). Each
// gets its data column, the column and number of the effect it is nested
// within, its basis type and spline degree, and its orders of regression.
#include <cstdint>
#include <string>

#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/units.h"
#include "data/mudmap.h"
#include "parfile/parfile.h"

namespace tvn::m2m {

// A lower-case letter is capitalised in the caller's own variable, so the error message below
// shows the capital: 'q' turns into 'Q' and gives 2. Any character other than 0, L, Q or C stops
// the run.
int32_t spline_degree(char& c) {
  if (c == '0') return 0;
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'L') return 1;
  if (c == 'Q') return 2;
  if (c == 'C') return 3;
  errl(2, ff("Invalid option for degree of spline ", "\"", c, "\"", " "));
  model_error(1);
}

namespace {

// Number j of the fixed effect of trait t named e, or -j of the extra
// effect; 0 when there is neither.
int32_t nesting_effect(const std::string& e, int t) {
  const std::string n = rtrim(e);
  // Fixed effects are searched first, so a name present in both lists gives the positive number.
  // The third fixed effect gives 3, the second extra effect -2; numbering from 1 leaves 0 free for
  // "not found".
  for (int j = 1; j <= numbers.nfix(t); ++j)
    if (rtrim(model.fixed(j, t)) == n) return j;
  for (int j = 1; j <= numbers.next(t); ++j)
    if (rtrim(model.extra(j, t)) == n) return -j;
  return 0;
}

// Basis type of covariable i of trait t from the three characters after
// the comma at pm, with the degree of a spline; the stored type.
std::string cov_type(const std::string& s, int i, int t, int pm, int pc) {
  // For "age(3,leg)" the comma is at 6, so characters 7 to 9 are taken and capitalised to "LEG".
  std::string type = padto(ladj(mid(s, pm + 1, pm + 3)), 3);
  capitalise(type, 3);
  if (type == "LEG") {
    options.legendre = true;
  } else if (type == "BSP" || type == "PSP") {
    if (type == "PSP") {
      const std::string& cc = model.covcov(i, t);
      if (cc != "DD1" && cc != "DD2" && cc != "CAN") {
        errl(2, ff("Invalid covariance structure for ", "penalised splines ", padto(cc, 3)));
        model_error(1);
      }
      // matrices() and random_regular() act on this flag, so covariables() has to run before them.
      // The type is stored as BSP, which leaves the covariance structure of the term to tell a
      // penalised spline from a plain one.
      options.semipar = true;
      type = "BSP";
    }
    options.bsplines = true;
    // The degree letter is the fourth character after the comma. "age(6,BSPQ)" has it at 10,
    // before the ")" at 11; "age(6,BSP)" has ")" at 10, so 'X' is passed on and refused. A spline
    // must therefore state its degree.
    char c = pm + 4 < pc ? at(s, pm + 4) : 'X';
    model.covdegree(i, t) = spline_degree(c);
    if (mudmap.cv_nested(i, t)) {
      screen() << ff("WARNING : You have chosen to fit a regression on a spline function") << '\n'
               << ff("for a ", "\"nested\"",
                     " covariable - there is a chance for dependencies   ")
               << '\n'
               << ff("among fixed effects that are not properly accounted for.") << '\n';
      tvn_caution();
    }
  } else if (type == "SPL") {
    stoptavrin();
  } else if (type == "USR") {
  } else if (type == "POL") {
    screen() << ff("Option ", "\"POL\"", " redundant") << '\n';
  } else {
    errl(2, ff("Error : Invalid type of covariable ", type));
    model_error(1);
  }
  return type;
}

// Covariable i of trait t.
void covariable(int i, int t) {
  const std::string s = pad20(model.covar(i, t));
  const int po = findsym(s, 20, '(');
  const int ps = findsym(s, 20, parameters.intactsym[0]);
  if (po == 0) {  // the parameter-file reader takes only terms with "("
    errl(2, ff("Missing \"(\" in covariable ", quoted(s)));
    model_error(1);
  }
  if (ps >= 1) {
    // In "herd*age(2)" with "*" as the nesting symbol, ps is 5 and po is 9, so the covariable is
    // characters 6 to 8 and the effect characters 1 to 4.
    const std::string name = ladj(mid(s, ps + 1, po - 1));
    options.nestedcov = true;
    datposition(name, t, t, mudmap.cv_dcolno(i, t), mudmap.cv_trno(i, t));
    // Must be set before cov_type() is called, which reads it for the warning on nested splines.
    mudmap.cv_nested(i, t) = true;
    const std::string e = ladj(mid(s, 1, ps - 1));
    int32_t list = 0;
    datposition(e, t, t, mudmap.cv_nestcolno(i, t), list);
    mudmap.cv_nesteffno(i, t) = nesting_effect(e, t);
    if (mudmap.cv_nesteffno(i, t) == 0) {
      errl(2, ff("Error : Cannot find FE for nested covariable "));
      errl(3, ff("        Covariable   : ", rtrim(s)));
      errl(4, ff("        Fixed effect : ", rtrim(e)));
      errl(5, ff("        Data column no. - covar.", mudmap.cv_dcolno(i, t)));
      errl(6, ff("        Data column no. - f.eff.", mudmap.cv_nestcolno(i, t)));
      model_error(5);
    }
  } else {
    datposition(ladj(mid(s, 1, po - 1)), t, t, mudmap.cv_dcolno(i, t), mudmap.cv_trno(i, t));
  }

  const int pc = findsym(s, 20, ')');
  int pm = findsym(s, 20, ',');
  std::string type = "POL";
  if (pm >= 1) {
    // Three characters must fit between the comma and ")". A missing ")" is caught here too, since
    // pc is then 0.
    if (pc - 1 < pm + 3) {
      errl(2, ff("Error : Covariable type too short : ", "\"", mid(s, pm + 1, pc - 1), "\""));
      model_error(1);
    }
    type = cov_type(s, i, t, pm, pc);
  } else {
    // From here on pm marks the end of the count, be it a comma or the closing bracket.
    pm = pc;
  }
  mudmap.cv_type(i, t) = type;

  int32_t n = 0;
  if (!read_count(mid(s, po + 1, pm - 1), n)) {
    errl(2, ff("Error reading no. of regression coefficients in ", quoted(s)));
    errl(3, ff("Expected an integer, found ", "\"", rtrim(mid(s, po + 1, pm - 1)), "\""));
    model_error(2);
  }
  int64_t add = 0;
  // The sign of the count sets nreg0. With n = 3, nreg0 is 1 and both nreg and the total grow by
  // 3. With n = -2, nreg0 is 0, nreg is 2, but 3 coefficients are added to the total; n = 0 still
  // adds one.
  if (n >= 1) {
    model.nreg0(i, t) = 1;
    add = n;
  } else if (type == "USR") {
    errl(2, ff(" Minus sign for no. of regression coefficients invalid"));
    errl(3, ff(" for USR defined basis function !"));
    model_error(2);
  } else {
    model.nreg0(i, t) = 0;
    add = -static_cast<int64_t>(n) + 1;
  }
  // Summed in 64 bits so that the limit is tested before the value is narrowed.
  const int64_t total = static_cast<int64_t>(numbers.nfr(t)) + add;
  if (total > numbers.ibig) {
    errl(2, ff("Too many regression coefficients in ", quoted(s)));
    model_error(1);
  }
  model.nreg(i, t) = static_cast<int32_t>(n >= 1 ? add : add - 1);
  // The total grows with each term and is not reset in covariables(), so a second pass over the
  // same terms would count their coefficients twice.
  numbers.nfr(t) = static_cast<int32_t>(total);
}

}  // namespace

void covariables() {
  const int32_t nq = state.nq;
  mudmap.cv_nested.fill(false);
  mudmap.cv_nestcolno.fill(0);
  mudmap.cv_nesteffno.fill(0);
  model.nreg0.fill(0);
  for (int t = 1; t <= state.nqq; ++t)
    for (int i = 1; i <= numbers.ncov(t); ++i) covariable(i, t);
  // Each trait has passed the limit by itself, but the sum over traits may still exceed it, hence
  // 64 bits again.
  int64_t lim1 = 0;
  for (int t = 1; t <= nq; ++t) lim1 += numbers.nfr(t);
  if (lim1 > numbers.ibig) {
    errl(2, ff("Too many regression coefficients over all traits :", lim1));
    model_error(1);
  }
  numbers.lim1 = static_cast<int32_t>(lim1);
  // With one model for all traits, what was found for trait 1 is copied to the others, so that it
  // can be looked up by any trait number.
  if (!options.equal_model) return;
  for (int t = 2; t <= nq; ++t)
    for (int i = 1; i <= numbers.ncov(1); ++i) {
      mudmap.cv_dcolno(i, t) = mudmap.cv_dcolno(i, 1);
      mudmap.cv_type(i, t) = mudmap.cv_type(i, 1);
      mudmap.cv_nestcolno(i, t) = mudmap.cv_nestcolno(i, 1);
      model.nreg(i, t) = model.nreg(i, 1);
      mudmap.cv_nested(i, t) = mudmap.cv_nested(i, 1);
      mudmap.cv_trno(i, t) = mudmap.cv_trno(i, 1);
      model.nreg0(i, t) = model.nreg0(i, 1);
    }
}

}  // namespace tvn::m2m
