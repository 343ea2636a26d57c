// Checks of the covariance structure of a random effect (MODEL block) and of
// the name on a VAR line of a random effect's matrix.
#include <algorithm>
#include <string>

#include "common/errorlines.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

// Checks that what a covariance option relies on has been given, and records what the option
// implies for the run. The checks depend on the order of the parameter file: the pedigree line
// must precede NRM, and NRM must precede SEX.
void ParfileReader::check_nrmopt() {
  capitalise(optcode, 3);
  std::string who = rtrim(effname);
  who = "\"" + who + "\"";
  // Numbers the lines from 1 as it stores them, so k is also the last line to write.
  auto stop = [](std::initializer_list<std::string> lines) {
    int k = 0;
    for (const auto& l : lines) errl(++k, ff(l));
    write_errlines(1, k, true);
  };
  if (optcode == "NRM") {
    // A pooling run may name NRM without a pedigree file.
    if (!options.pedigrees && !options.poolcovs)
      stop({"Covariance option \"NRM\" specified for: " + who,
            "   - but no pedigree file has been specified !"});
    // Remembered across calls, because a later effect with option SEX is accepted only after this.
    nrm_given = true;
  } else if (optcode == "SEX") {
    // When pooling, neither the NRM effect nor the +SEX column is asked for; noprune, which
    // pedigree_line sets on reading +SEX, is set here instead.
    if (options.poolcovs) {
      options.noprune = true;
    } else if (!nrm_given) {
      stop({"Covariance option \"SEX\" specified for: " + who,
            "   - need to give corresponding \"NRM\" effect first"});
    } else if (!pedigreelist.sexpredef) {
      stop({"Covariance option \"SEX\" specified for: " + who,
            "   - this requires +SEX variable for pedigree file", "     but this has not been given"});
    }
  } else if (optcode == "GIN") {
    if (options.simulonly)
      stop({"Run option --simul specified: this is not implemented for",
            "random effects with user-defined relationship matrices!"});
    options.ginfiles = true;
  } else if (optcode == "HIN" || optcode == "IDE" || optcode == "PEQ") {
  } else {
    rdpar_err("Invalid covariance structure");
  }
}

void ParfileReader::check_rename() {
  const int32_t k = numbers.krand;
  const std::string name = rtrim(effname);
  // The name being checked belongs to effect k itself, so only the effects before it are compared.
  for (int i = 1; i < k; ++i)
    if (rtrim(model.krandom(i)) == name) {
      errl(1, " Random effect name used more than once : " + name);
      write_errlines(1, 1, true);
    }
  // Without a complete MODEL block a pooling run has no list of effects to compare the name with.
  if (options.poolcovs && !model_complete) return;

  // marks the effects named w; true when there was at least one
  auto mark = [&](const std::string& w) {
    // Goes through all traits without stopping at the first match, since an effect fitted for
    // several traits needs its varset entry in each of them.
    bool any = false;
    for (int t = 1; t <= numbers.nq; ++t)
      for (int j = 1; j <= numbers.nrand(t); ++j) {
        std::string m = rtrim(model.random(j, t));
        bool match = m == w;
        // In random regression the model term may carry a bracket, so "animal(3)" also answers to
        // "animal". A term without a bracket is compared whole again.
        if (!match && options.randreg) match = m.substr(0, m.find('(')) == w;
        if (match) {
          model.varset(j, t) = 1;
          any = true;
        }
      }
    return any;
  };
  const size_t plus = name.find('+');
  bool found;
  if (plus != std::string::npos) {
    mark(name.substr(0, plus));
    found = mark(name.substr(plus + 1));
  } else {
    found = mark(name);
    // the random coefficients of a penalised spline: the matrix is named
    // after the covariable (its term up to the "(")
    if (!found && options.semipar)
      for (int t = 1; t <= numbers.nq && !found; ++t)
        for (int c = 1; c <= numbers.ncov(t) && !found; ++c) {
          const std::string& term = model.covar(c, t);
          const std::string cv = rtrim(term.substr(0, term.find('(')));
          // A covariable matches only if its covcov entry is not "XXX". Leading blanks are cut
          // from the term first; for an all-blank term the minimum keeps the start position valid.
          found = model.covcov(c, t) != "XXX" && cv.substr(std::min(cv.find_first_not_of(' '), cv.size())) == name;
        }
  }
  if (found) return;

  // the listing fits the 120-column lines and the 125-line buffer
  constexpr int width = errorlines_t::width, maxl = errorlines_t::nlines;
  errl(1, " *** Cannot find name for covariance matrix in list of ");
  errl(2, "     random effects in the MODEL");
  errl(3, "     Name for covariance matrix: \"" + name + "\"");
  errl(4, "     Names of random effects in model: ");
  int n = 4;
  for (int t = 1; t <= numbers.nq && n < maxl; ++t) {
    std::string l = "        Trait" + fmt_i(t, 3);
    int on_line = 0;
    for (int j = 1; j <= numbers.nrand(t); ++j) {
      const std::string item = std::string("   \"") + rtrim(model.random(j, t)) + "\"";
      if (on_line == 10 || l.size() + item.size() > static_cast<size_t>(width)) {
        // Stops while one buffer line is still free, as the unfinished line is stored after the
        // loop.
        if (n + 1 >= maxl) break;
        errl(++n, l);
        // Sixteen blanks match the width of "Trait" with its indent and three-column number (8 + 5
        // + 3), so continued names line up with the first ones.
        l = std::string(16, ' ');
        on_line = 0;
      }
      l += item;
      ++on_line;
    }
    errl(++n, l);
  }
  write_errlines(1, n, true);
}

}  // namespace tvn
