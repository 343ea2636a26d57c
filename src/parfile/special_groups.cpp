// SPECIAL options on the structure of the breeding-value model: genetic
// groups (GENGROUPS), the covariances among genetic-group effects (GGROUP),
// metafounders (METAFOU) and covariance matrices shared by two random
// effects (SAMEV).
#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "common/estimates.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/hhinverse.h"
#include "common/messages.h"
#include "common/metafounds.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/pedigreelist.h"
#include "common/ppline.h"
#include "common/randasfix.h"
#include "common/units.h"
#include "parfile/optwords.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

using optw::next_token;
using optw::token;
using optw::upper;

// The metafounder setting g: an absolute value above 1.999 is the number of
// metafounders (negative: their Gamma is to be estimated), any other value
// the Gamma of a single metafounder.
int32_t metafounder_count(double g) {
  // The sign is dropped and the value rounded: -3 gives 3 and 2.4 gives 2, while 0.8 gives 1
  // because it is a Gamma. metafou_opts tests the same limit of 1.999 to choose its message, so
  // the two must change together.
  return std::fabs(g) > 1.999 ? static_cast<int32_t>(std::lround(std::fabs(g))) : 1;
}

// The covariance option of random effect `name` in the model ("" when no
// trait has it).
std::string model_option(const std::string& name) {
  // Without the model tables the answer is the same empty text as for a name that is not found,
  // and the caller then refuses nothing.
  if (!model.random.allocated() || !model.covrand.allocated() || !numbers.nrand.allocated()) return {};
  for (int32_t t = 1; t <= numbers.nq && t <= numbers.nrand.ubound(); ++t)
    for (int32_t j = 1; j <= numbers.nrand(t); ++j)
      if (rtrim(model.random(j, t)) == name) return rtrim(model.covrand(j, t));
  return {};
}

// Phantom groups named by a random effect of the model and no other effect
// to carry them are the animals without parents of its pedigree, which only
// an effect with the pedigree ("NRM") has: with any other option the effect
// would lose its records and the groups have no equations, so the run stops
// at the line.
void refuse_groups_without_carrier() {
  const auto& gg = geneticgroups;
  // There is nothing to refuse without phantom groups, without a matching random effect, or when a
  // different effect carries the groups. Naming the same effect as carrier counts as naming none.
  // Both indices must be set before the call.
  if (!gg.ggphantoms || gg.krndggrp < 1 || (gg.gkrand >= 1 && gg.gkrand != gg.krndggrp)) return;
  const std::string name = rtrim(gg.rr_ggroups), code = model_option(name);
  // An empty code means that no trait has the effect, so there is no option to object to.
  if (code.empty() || code == "NRM") return;
  errl(1, ff("Phantom genetic groups named by random effect \"", name, "\" with option ", code,
             ": not available"));
  errl(2, ff("Current line : \"", rtrim(ppline.pline), "\""));
  errl(3, ff(" ... groups named by the animal effect itself are the animals without parents of its pedigree"));
  errl(4, ff(" ... (option NRM); else name the groups, then after PHANTOM the effect whose inverse holds them:"));
  errl(5, ff(" ... GENGROUPS groups " + std::to_string(gg.nggroups) + " PHANTOM " + name));
  write_errlines(1, 5, true);
}

}  // namespace

void ParfileReader::gengroups_opts() {
  auto& gg = geneticgroups;
  if (gg.gengroups) {
    // The index is checked against the bounds of krandom before it is used, since it can be
    // negative when the groups matched no random effect. The message then names the pedigree file
    // or the name given earlier.
    const bool named = gg.krndggrp >= 0 && model.krandom.allocated() &&
                       gg.krndggrp <= model.krandom.ubound();
    errl(1, ff("Error: Found \"genetic groups\" statement when already set"));
    errl(2, ff(rtrim(ppline.pline)));
    errl(3, ff("TAVRIN currently accommodates only one set of genetic groups"));
    errl(4, ff("Previously set for \"",
               named ? rtrim(model.krandom(gg.krndggrp))
                     : std::string(gg.ggrpeds ? "pedigree file (+GGRP)" : rtrim(gg.rr_ggroups)),
               "\""));
    write_errlines(1, 4, true);
  }
  // The defaults are set before the line is read, so a scale factor of 1000 stays unless a number
  // follows. A gkrand of -1 stands for no carrier effect named.
  gg.ggscale = 1000.0;
  gg.gengroups = true;
  gg.gkrand = -1;
  if (!options.daredevil) options.noprune = true;

  if (!next_token()) rdpar_err("Reading name of genetic groups");
  gg.rr_ggroups = name20(token());
  if (!next_token() || free_int(token(), gg.nggroups) != NumStatus::ok)
    rdpar_err("Reading no. of genetic groups");
  if (gg.nggroups > parameters.maxan)
    rdpar_err("No. of genetic groups" + fmt_i(gg.nggroups, 11) + " above the limit of animals (MAXANI)");
  // The words after the number of groups may come in any order and are told apart by how they
  // begin. In "500 PHANTOMA animal" the first is the scale factor, the second a switch and the
  // third the carrier effect. An effect whose name begins with a digit, a minus sign or PHANT
  // cannot be named as carrier here.
  while (next_token()) {
    const std::string t = token();
    if (is_digit(t[0]) || t[0] == '-') {
      if (free_real(t, gg.ggscale) != NumStatus::ok) rdpar_err("Reading ggroups scale factor");
      // A factor of 0 is stored as -9, so ggscale never leaves this line as zero.
      if (gg.ggscale == 0.0) gg.ggscale = -9.0;
    } else if (t.size() >= 5 && upper(t.substr(0, 5)) == "PHANT") {
      gg.ggphantoms = true;
      // The eighth letter selects the variant. PHANTOM alone has seven letters and sets only
      // ggphantoms, as does a word with an eighth letter other than A, B or C. Separate words add
      // up, so A and C on one line set both upg_a22 and upg_caps, which refuse_phantom_combos then
      // rejects.
      if (t.size() >= 8) {
        const std::string u = upper(t.substr(0, 8));
        if (u == "PHANTOMA") {
          gg.upg_a22 = true;
        } else if (u == "PHANTOMB") {
          gg.addg2qhq = false;
        } else if (u == "PHANTOMC") {
          gg.upg_caps = true;
          gg.addg2qhq = false;
          screen() << ff("encapsulated UPG chosen") << '\n';
        }
      }
    } else {
      gg.rr_gkrand = name20(t);
      find_gkrand();
    }
  }
  hack_number("GGRPS");
  // The combinations are checked once the whole line is read, because the switches can come from
  // different words.
  refuse_phantom_combos("genetic-group line");
  if (!options.hinvonly && gg.ggphantoms && !(options.s1step && options.bluponly)) {
    errl(1, ff("\"phantom genetic groups only tested for --s1step/blup runs"));
    write_errlines(1, 1, false);
  }
  // The index must be found before the next call, which uses it to decide whether the groups have
  // a carrier.
  gg.krndggrp = optw::find_matrix(gg.rr_ggroups);
  refuse_groups_without_carrier();
  // Groups without a matching random effect are accepted in two cases: with hinvonly they are
  // taken to be those of the pedigree, and phantom groups need no effect of their own. Otherwise
  // the run ends.
  if (gg.krndggrp < 0) {
    if (options.hinvonly) {
      gg.ggrpeds = true;
    } else if (!gg.ggphantoms) {
      errl(1, ff("Genetic groups specified but no match", " among RE in model"));
      errl(2, ff(gg.rr_ggroups));
      write_errlines(1, 2, true);
    }
  }
  // The counter l is the next free message line, so l - 1 lines are written: three with hinvonly,
  // else four, or five when a carrier effect is known.
  int l = 1;
  errl(l++, ff(gg.ggphantoms ? "SPECIAL: Fit \"phantom\" parents as genetic groups"
                             : "SPECIAL: Fit \"explicit\" genetic groups"));
  errl(l++, ff("No. of groups given           :", gg.nggroups));
  errl(l++, ff("Scale factor for proportions  :", gg.ggscale));
  if (!options.hinvonly) {
    errl(l++, ff("Random effect in model        : \"", gg.rr_ggroups, "\""));
    if (gg.gkrand >= 1) errl(l++, ff("Corresponding \"animal\" effect : \"", gg.rr_gkrand, "\""));
  }
  write_errlines(1, l - 1, false);
}

void ParfileReader::ggroup_opts() {
  if (!options.solvitonly) {
    screen() << ff(rtrim(ppline.pline)) << '\n' << ff("this option is only valid with --solvit") << '\n';
    stoptavrin();
  }
  if (!options.pseudofix) {
    errl(1, ff(rtrim(ppline.pline)));
    errl(2, ff("this option is only valid with if \"PSEUFX\" codes"));
    errl(3, ff("have been given earlier in the .par file       "));
    write_errlines(1, 3, true);
  }
  const std::string name = next_token() ? token() : "";
  screen() << ff("read covariance matrix for:  ", name) << '\n';
  const int k = optw::find_matrix(name);
  if (k < 0) {
    screen() << ff("Random effect for genetic groups covariances not found") << '\n'
             << ff("  ... looking for: \"", name, "\"") << '\n';
    for (int j = 1; j <= numbers.krand; ++j)
      screen() << ff("  ... valid names: \"", model.krandom(j), "\"", j) << '\n';
    screen() << ff("? typing error in parameter file ?") << '\n';
    stoptavrin();
  }
  auto& r = randasfix;
  r.ggrand = k;
  r.ggfit = model.kkfit(k);
  const int32_t n = r.ggfit;
  try {
    // One triangle of the symmetric matrix is read, so order 4 needs 4 * 5 / 2 = 10 values, while
    // the other two arrays hold the full square. The cast comes before the product so that a large
    // order does not overflow 32 bits.
    r.covgg.alloc(static_cast<int64_t>(n) * (n + 1) / 2);
    r.siggg.alloc(n, n);
    r.llziggg.alloc(n, n);
  } catch (const std::bad_alloc& e) {
    alloc_failure("ggfit", alloc_bytes(e));
  }
  r.siggg.fill(0.0);
  conti_line();
  // The size of covgg fixes how many values are read, and they may run over several lines. The
  // first value is already located by conti_line, so next_var is called from the second on. Past
  // column 90, or at the continuation symbol, the next line is fetched, repeatedly if that line
  // has no value either.
  for (int64_t v = 1; v <= r.covgg.size(); ++v) {
    if (v > 1) next_var(ppline.i1, ppline.i2);
    while (ppline.i2 > 90 || ppline.col(ppline.i1) == parameters.contsymbol[0]) conti_line();
    if (free_real(token(), r.covgg(v)) != NumStatus::ok)
      rdpar_err("Error reading covariances among genetic groups : value no." + fmt_i(v, 6));
  }
  // The switch is set only after every value has been read.
  r.ggmatrix = true;
  r.psfixfact = -1.0;
}

void ParfileReader::metafou_opts() {
  auto& pl = pedigreelist;
  // The column is kept before next_token moves i2. A number is tried there first, and only if that
  // fails is the word TRUNC looked for.
  const int after = ppline.i2 + 1;
  double g = 0;
  if (!optw::real_from(after, g)) {
    // A TRUNC line sets only the missing-information mode and its truncation value. It returns
    // before the number of metafounders, Gamma and the three switches at the end are touched.
    if (next_token() && optw::starts(upper(token()), "TRUNC")) {
      metafounds.mfou_missinfo = "CONDENSE";
      if (!next_token() || free_real(token(), metafounds.trunc_qa22q) != NumStatus::ok)
        rdpar_err("Reading truncation value for METAFOU");
      screen() << ff("metafounders ", padto(metafounds.mfou_missinfo, 8), metafounds.trunc_qa22q)
               << '\n';
      return;
    }
    errl(1, ff("SPECIAL: METAFOUNDERS - Failed to read \"gamma\" or no. MFs"));
    write_errlines(1, 1, true);
  }
  // The value is kept with its sign, while nmfou holds the count. Thus 0.5 gives one metafounder
  // with that Gamma, 3 gives three with Gamma expected from gammafile, and -3 gives three with
  // Gamma to be estimated.
  pl.mf_gamma1 = g;
  pl.nmfou = metafounder_count(g);
  if (std::fabs(g) <= 1.999) {
    screen() << ff("meta founder one", g) << '\n';
  } else if (g > 0) {
    screen() << ff("no. of meta founders", pl.nmfou) << '\n'
             << ff("Expect to read UPPER triangle of GAMMA matrix from \"", rtrim(filenames.gammafile),
                   "\"")
             << '\n';
  } else {
    screen() << ff("no. of meta founders", pl.nmfou) << '\n'
             << ff("trying to estimate matrix GAMMA") << '\n';
  }
  options.meuwissen = options.metafounder = options.noprune = true;
}

void ParfileReader::samev_opts() {
  auto named = [](const char* which) {
    if (!next_token()) rdpar_err(std::string("Reading name of random effect ") + which);
    const std::string name = token();
    const int k = optw::find_matrix(name);
    if (k < 0) optw::bare_stop(ff("SAMEVAR - RE ", which, " not found ", name).substr(1));
    return std::make_pair(k, name);
  };
  // Each call takes the next word of the line, so the first name is A and the second is B. The
  // order matters, since A takes over the values of B.
  const auto [a, na] = named("A");
  const auto [b, nb] = named("B");
  // A diagonal matrix can only be paired with a diagonal one.
  if (model.diagonal(a) != model.diagonal(b)) stop_tag("same mismatch");
  // the values of one matrix stand for the other's: their orders must agree
  if (model.kkfit(a) != model.kkfit(b))
    rdpar_err("SAMEV: covariance matrices of \"" + na + "\" and \"" + nb + "\" differ in order");
  estimates.allsame = true;
  // The link goes one way, from A to B; nothing is entered for B.
  estimates.isamev(a) = b;
  fixparameters.samerand(a) = true;
  auto& tab = fixparameters.same_ivarno;
  // The table is made at the first SAMEV line and shared by later ones. It is sized for the
  // largest order among all matrices, so that any later pair fits.
  if (!tab.allocated()) {
    int32_t mk = 0;
    for (int k = 0; k <= numbers.mrand; ++k) mk = std::max(mk, model.kkfit(k));
    tab.alloc_b(Bounds{0, mk}, Bounds{0, numbers.mrand});
  }
  // Row 0 marks the matrix as tied. For a diagonal matrix the rows below number its elements one
  // to one, so order 3 gets 1, 2, 3.
  tab(0, a) = -99;
  if (model.diagonal(a))
    for (int i = 1; i <= model.kkfit(a); ++i) tab(i, a) = i;
  screen() << ff("setting VAR for \"", na, "\" to that for \"", nb, "\"") << '\n';
}

// The checks use the settings as they stand at the moment of the call. The argument where only
// tells the user, in the messages, which input led to it.
void refuse_phantom_combos(std::string_view where) {
  const geneticgroups_t& gg = geneticgroups;
  const hhinverse_t& h = hhinverse;
  if (!gg.ggphantoms) return;
  if (h.how_houtput.substr(0, 3) == "DEL") {
    errl(1, ff("\"Phantom\" genetic groups with the H-inverse add-on form \"DELTA\": not available"));
    errl(2, ff("... the add-on file holds Delta alone, not the genomic terms of the group equations (", where, ")"));
    write_errlines(1, 2, true);
  }
  // With either of these two APY forms the group terms need PHANTOMA. MISZTA3 with PHANTOMA
  // passes, while MISZTA3 with plain PHANTOM, PHANTOMB or PHANTOMC ends the run.
  const bool parts = h.apy_form == "MISZTA2" || h.apy_form == "MISZTA3";
  if (gg.upg_a22 && gg.upg_caps) {
    errl(1, ff("\"Phantom\" genetic groups: PHANTOMA and PHANTOMC cannot both be chosen"));
    errl(2, ff("... with both no group terms would be formed (", where, ")"));
    write_errlines(1, 2, true);
  }
  if (parts && !gg.upg_a22) {
    errl(1, ff("\"Phantom\" genetic groups with APY form ", h.apy_form, ": not implemented"));
    errl(2, ff("... the inverse held in parts gets no group terms (", where, ")"));
    errl(3, ff("... use APY form MISZTAL or MISZTA4"));
    write_errlines(1, 3, true);
  }
}

}  // namespace tvn
