// SPECIAL options that add to the model: social-interaction effects
// (SOCIAL), weights of the records (WEIGHT) and Gaussian-kernel relationship
// matrices (KERNEL).
#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "common/errorlines.h"
#include "common/freeread.h"
#include "common/geninverse.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/ppline.h"
#include "common/socialeffects.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "parfile/optwords.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

using optw::next_token;
using optw::token;
using optw::upper;

// A name compared with a matrix name that may be a pair "a+b" of correlated
// effects: with covariances between random effects, such a name also
// matches by its part after the first "+".
bool matrix_matches(const std::string& matrix, const std::string& name) {
  // The matrix "animal+dam" is thus found as "animal+dam" or, with options.sigam on, as "dam".
  // name is compared as it comes, so trailing blanks must be gone already.
  const std::string m = rtrim(matrix);
  if (m == name) return true;
  const size_t p = m.find('+');
  return options.sigam && p != std::string::npos && rtrim(m.substr(p + 1)) == name;
}

// First matrix 1..krand matching name, -1 when none; the stop lists the
// random effects of the model.
int matrix_for(const std::string& name, const char* head) {
  for (int k = 1; k <= numbers.krand; ++k)
    if (matrix_matches(model.krandom(k), name)) return k;
  int l = 1;
  errl(l++, ff(head));
  errl(l++, ff("   Name given: \"", name, "\""));
  // Two slots of the report are taken by the heading, so a long list is cut at nlines; l ends one
  // past the last slot used.
  for (int k = 1; k <= numbers.krand && l <= errorlines_t::nlines; ++k)
    errl(l++, ff("   RE in model:", "  \"", model.krandom(k), "\""));
  write_errlines(1, l - 1, true);
  return -1;  // not reached
}

}  // namespace

// Reads the whole line first and then looks the names up in the model, so the random, fixed and
// extra effects must be known by now. It ends with ksocial(q), the place of the social effect
// among the random effects of q, and lsocial(q), the place of the group: 3 means the third fixed
// effect, -2 the second extra one.
void ParfileReader::social_opts() {
  auto& s = socialeffects;
  if (model.anal_type < 3) {
    errl(1, ff("SOCIAL models only available for RR analyses"));
    write_errlines(1, 1, true);
  }
  if (options.principal) {
    errl(1, ff("SOCIAL models not available for PC analyses"));
    write_errlines(1, 1, true);
  }
  try {
    s.lsocial.alloc(numbers.nq);
    s.ksocial.alloc(numbers.nq);
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc lsocial", alloc_bytes(e));
  }
  // 0 means not found yet; the searches at the end test for it.
  s.lsocial.fill(0);
  s.ksocial.fill(0);
  options.socialint = true;
  s.dilmode = "    ";

  if (!next_token()) rdpar_err("Name for \"social\" effect !");
  s.social_effect = name20(token());
  if (!next_token()) rdpar_err("Name for \"social\" group !");
  s.social_group = name20(token());
  if (!next_token() || free_int(token(), s.mxsgsize) != NumStatus::ok)
    rdpar_err("Max. size of \"social\" group !");
  s.dilution = 0;
  s.dilset = false;
  // Kept before the optional words below move i2 on.
  s.i2soc = ppline.i2;

  // Everything from here on is optional. A dilution factor alone implies NTWO; a word of fewer
  // than four letters after it is passed over and leaves NTWO too.
  if (next_token()) {
    if (!optw::real_from(ppline.i1, s.dilution)) rdpar_err("Social \"dilution\" factor!");
    s.dilset = true;
    s.dilmode = "NTWO";
    if (next_token() && token().size() >= 4) {
      s.dilmode = upper(token().substr(0, 4));
      if (s.dilmode != "NBAR" && s.dilmode != "NTWO" && s.dilmode != "NUSR")
        rdpar_err("Invalid code for dilution target");
    }
  }

  if (s.dilmode == "NUSR") {
    // With NUSR the factor read above merely fills its place on the line and is dropped: the real
    // ones follow as pairs of group size and factor, one pair per line. A line ending in "0 NUSR
    // 3" therefore takes the next three lines.
    s.dilution = -99;
    if (!next_token() || free_int(token(), s.ndilusr) != NumStatus::ok || s.ndilusr < 2) {
      errl(1, ff("Trying to read no. of special", " dilution factors to be read"));
      errl(2, ff("Read error or invalid code"));
      write_errlines(1, 2, true);
    }
    // Comes before the count is used as an array size.
    check_count(s.ndilusr, "No. of special dilution factors");
    try {
      s.dilfactor.alloc(2, s.ndilusr);
    } catch (const std::bad_alloc& e) {
      alloc_failure("alloc dilfactor", alloc_bytes(e));
    }
    s.dilfactor.fill(-99);
    for (int k = 1; k <= s.ndilusr; ++k) {
      // Replaces the SOCIAL line in ppline, so everything needed from that line has to be read
      // before this loop.
      get_pline(status);
      double size = 0, factor = 0;
      bool ok = status == 0;
      if (ok) {
        FreeReader r(ppline.pline);
        ok = r.next(size) == ReadStatus::ok && r.next(factor) == ReadStatus::ok;
      }
      if (!ok) {
        errl(1, ff("Error reading special ", "dilution factors - factor no.", k));
        errl(2, ff(status == 0 ? rtrim(ppline.pline) : std::string("(end of file)")));
        write_errlines(1, 2, true);
      }
      s.dilfactor(1, k) = size;
      s.dilfactor(2, k) = factor;
    }
    screen() << ff("\"Special\"", " dilution factors found:") << '\n';
    for (int k = 1; k <= s.ndilusr; ++k)
      screen() << ' ' << fmt_i(k, 4) << " group size ="
               << fmt_i(static_cast<int64_t>(std::lround(s.dilfactor(1, k))), 6) << " dilution ="
               << ff(s.dilfactor(2, k)) << '\n';
  }

  // A name that fits nothing stops the run inside matrix_for(), so kksocial is a valid matrix
  // number from here on.
  s.kksocial = matrix_for(s.social_effect, "No match found among RE for \"social\" effect");

  for (int q = 1; q <= numbers.nq; ++q) {
    for (int j = 1; j <= numbers.nrand(q); ++j) {
      std::string n = rtrim(model.random(j, q));
      // With random regressions a name can carry a bracketed part, so "animal(3)" is compared as
      // "animal".
      const size_t p = n.find('(');
      if (options.randreg && p != std::string::npos) n = n.substr(0, p);
      if (n == s.social_effect) {
        s.ksocial(q) = j;
        break;
      }
    }
    if (s.ksocial(q) < 1) {
      errl(1, ff("No match for social effect ", "\"", s.social_effect, "\""));
      write_errlines(1, 1, true);
    }
    const std::string cov = rtrim(model.covrand(s.ksocial(q), q));
    // Just a warning: the report is written and the run goes on.
    if (cov != "NRM" && cov != "GIN") {
      errl(1, ff("Social effect *not* a genetic effect?"));
      errl(2, ff("Covariance option given is ", "\"", cov, "\"", "!"));
      write_errlines(1, 2, false);
    }
    // Fixed effects are searched before extra ones, and the first hit ends both loops because
    // lsocial(q) is no longer 0; a name in both lists counts as fixed.
    for (int j = 1; j <= numbers.nfix(q) && s.lsocial(q) == 0; ++j)
      if (rtrim(model.fixed(j, q)) == s.social_group) s.lsocial(q) = j;
    for (int j = 1; j <= numbers.next(q) && s.lsocial(q) == 0; ++j)
      if (rtrim(model.extra(j, q)) == s.social_group) s.lsocial(q) = -j;
    if (s.lsocial(q) == 0) {
      int l = 1;
      errl(l++, ff("No match found among FIX/EXT effects for \"social\" group"));
      errl(l++, ff("   Name given: \"", s.social_group, "\""));
      for (int j = 1; j <= numbers.nfix(q) && l <= errorlines_t::nlines; ++j)
        errl(l++, ff("   FIX in model:", "  ", fmt_i(j, 6), "  \"", model.fixed(j, q), "\""));
      for (int j = 1; j <= numbers.next(q) && l <= errorlines_t::nlines; ++j)
        errl(l++, ff("   EXT in model:", "  ", fmt_i(j, 6), "  \"", model.extra(j, q), "\""));
      write_errlines(1, l - 1, true);
    }
  }
}

// Without a scheme word the observations are multiplied by the weights beforehand, and
// options.weighted is not set here; the named schemes set it together with weigh_type. mace and
// sirdam are cleared first, so neither stays on from an earlier line.
void ParfileReader::weighted_opts() {
  auto& w = weightedanal;
  w.useweights = true;
  w.mace = false;
  w.sirdam = false;
  if (!next_token()) rdpar_err("Name of data column with weights missing");
  w.weightname = name20(token());
  screen() << ff("read weights from data column:  ", w.weightname) << '\n';
  if (!next_token() || token().size() < 4) {
    w.prescale = true;
    w.weigh_type = "presca";
    errl(1, ff("Weighted: observations multiplied with weights prior to analysis"));
    write_errlines(1, 1, false);
    return;
  }
  optw::upcase_token(4);
  const std::string scheme = token().substr(0, 4);
  // the names a scheme needs; a missing one stops after its screen line
  auto name = [](const char* missing, const char* missing2 = "") {
    // The names are taken strictly in the order of the calls, one word per call, so swapping two
    // calls changes what a parameter file means.
    if (!next_token()) {
      screen() << ff(missing) << '\n';
      if (*missing2) screen() << ff(missing2) << '\n';
      stoptavrin();
    }
    return name20(token());
  };
  if (scheme == "DESI") {
    w.weigh_type = "design";
    options.weighted = true;
  } else if (scheme == "MACE") {
    screen() << ff("MACE style weights for each iterate") << '\n';
    w.macevar = name("MACE style weights: associated RE ", "missing ?");
    screen() << ff("... variance due to ", w.macevar) << '\n';
    w.mace = true;
    options.weighted = true;
    w.weigh_type = "macewt";
  } else if (scheme == "SD-M") {
    // The first column, already in weightname, is the sire's inbreeding; then follow the sire
    // effect, the column with the dam's inbreeding and the dam effect, as in "fsire SD-M sire fdam
    // dam".
    screen() << ff("Sire + Dam model - Scale residuals") << '\n'
             << ff("assume inbreed(sire) is data column:  ", w.weightname) << '\n';
    w.sirevar = name("Error reading name for RE due to sires");
    screen() << ff("... variance due to sires ", w.sirevar) << '\n';
    w.weightname2 = name("Error reading name for inbreeding(dam)");
    screen() << ff("read inbreed(dam)pp from data column:  ", w.weightname2) << '\n';
    w.damvar = name("Error reading name for RE due to dams");
    screen() << ff("... variance due to dams ", w.damvar) << '\n';
    w.sirdam = true;
    options.weighted = true;
    w.weigh_type = "sirdam";
    if (model.anal_type != 1) {
      screen() << ff("Sire+dam model; unvariate analysis only") << '\n';
      tvn_notyet();
    }
  } else if (scheme == "RESI") {
    w.weigh_type = "covres";
    options.weighted = true;
  } else {
    screen() << ff("invalid option for mode of weighing") << '\n';
    stoptavrin();
  }
}

// One KERNEL line gives one random effect and its bandwidth. gkband holds -1 and gkernel false for
// matrices without a kernel, and krndgk keeps the matrix of the first such line.
void ParfileReader::get_bandwith() {
  auto& g = geninverse;
  if (!g.gkband.allocated()) {
    try {
      g.gkband.alloc(std::max(numbers.krand, 0));
      g.gkernel.alloc(std::max(numbers.krand, 0));
    } catch (const std::bad_alloc& e) {
      alloc_failure("all gkband", alloc_bytes(e));
    }
    g.gkband.fill(-1);
    g.gkernel.fill(false);
    g.krndgk = -1;
  } else if (g.gkband.ubound() < numbers.krand) {
    // matrices given after the first KERNEL line get their entries too
    Vec<double> band = g.gkband;
    Vec<logical> kern = g.gkernel;
    // The old entries wait in band and kern while both arrays are sized anew: going from 2
    // matrices to 3, entries 1 and 2 are put back and entry 3 stays -1 and false.
    g.gkband.alloc(numbers.krand);
    g.gkernel.alloc(numbers.krand);
    g.gkband.fill(-1);
    g.gkernel.fill(false);
    for (int64_t k = 1; k <= band.ubound(); ++k) {
      g.gkband(k) = band(k);
      g.gkernel(k) = kern(k);
    }
  }
  if (!next_token()) rdpar_err("Name of random effect for kernel matrix missing");
  const std::string name = rtrim(token());
  const int k = matrix_for(name, "No match found among RE for kernel matrix ");
  double band = 0;
  if (!next_token()) {
    errl(1, ff("No bandwidth parameter found"));
    errl(2, ff(rtrim(ppline.pline)));
    write_errlines(1, 2, true);
  }
  if (!optw::real_from(ppline.i1, band)) {
    errl(1, ff("Failed to read bandwidth parameter"));
    errl(2, ff(rtrim(ppline.pline)));
    write_errlines(1, 2, true);
  }
  // the kernel matrix is built only with a positive bandwidth
  if (band < numbers.zero) {
    // A negative bandwidth would also look like the -1 that marks a matrix without a kernel.
    errl(1, ff("Invalid bandwidth parameter found", band));
    errl(2, ff(rtrim(ppline.pline)));
    write_errlines(1, 2, true);
  }
  // Naming the same effect again replaces its bandwidth, while krndgk stays with the first matrix
  // named.
  g.gkband(k) = band;
  g.gkernel(k) = true;
  g.ggkernel = true;
  if (g.krndgk < 0) g.krndgk = k;
}

}  // namespace tvn
