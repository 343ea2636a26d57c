// Marker settings of marker-effects models, the Gibbs-sampler settings, and
// the count files that override a number given in the parameter file.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "common/freeread.h"
#include "common/geneticgroups.h"
#include "common/ggibbs.h"
#include "common/haploblup.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/ppline.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "parfile/optwords.h"
#include "parfile/parfile.h"

namespace tvn {

namespace {

using optw::next_token;
using optw::token;

// Whole text of a count file; false when it does not exist or cannot be read.
bool count_file(const char* name, std::string& text) {
  // The error_code form of exists() does not throw, so a path that cannot be examined counts as no
  // file. An empty file returns true with empty text, and the caller's first read then fails.
  std::error_code ec;
  if (!std::filesystem::exists(name, ec)) return false;
  std::ifstream f(name);
  if (!f) return false;
  std::stringstream s;
  s << f.rdbuf();
  text = s.str();
  return true;
}

// A line for the screen and the log, without stopping.
void logged(const std::string& line) {
  errl(1, line);
  write_errlines(1, 1, false);
}

}  // namespace

// Takes the effect name and the marker count; a count of 0 or less is replaced from the file
// NumberOfSNPs. The word after a positive count depends on the run: with s5step it is the markers
// per record, with snpblup the highest number of alleles.
void get_markerinfo() {
  if (!next_token()) rdpar_err("Reading name \"marker\" effect");
  singlestep.rr_marker = token().substr(0, 20);
  // a later line names the effect afresh
  singlestep.krndmark = optw::find_matrix(singlestep.rr_marker);
  if (singlestep.krndmark < 0) {
    errl(1, ff("\"Marker\"", " effect specified but no match", " among RE in model"));
    errl(2, ff(singlestep.rr_marker));
    write_errlines(1, 2, true);
  }
  int32_t i = 0;
  double r = 0;
  std::string c;
  get_nextvar("i4", ppline.i1, ppline.i2, mems.nsnp, 1, 14, r, c, false, "No. marker/SNP", true);
  mems.msnp = mems.nsnp;
  if (mems.nsnp > 0) {
    const bool more = next_token();
    if (options.s5step) {
      if (more && free_int(token(), i) == NumStatus::ok) mems.msnp = i;
      screen() << ff("nsnp, msnp", mems.nsnp, mems.msnp) << '\n';
      // the marker buffers are sized by msnp
      if (mems.nsnp > mems.msnp) {
        screen() << ff("MSNP must be at least as big as NSNP") << '\n';
        stoptavrin();
      }
    } else if (options.snpblup) {
      // Set to 2 first, so a line without the word means two alleles, whereas a word that does not
      // read stops the run.
      haploblup.mxallel = 2;
      if (more && free_int(token(), haploblup.mxallel) != NumStatus::ok)
        rdpar_err("Reading max. no. of alleles");
    }
    return;
  }
  std::string text;
  // With no count on the line the file is the sole source, so its absence stops the run here,
  // while hack_number() simply returns.
  if (!count_file("NumberOfSNPs", text)) optw::bare_stop("NumberOfSNPs");
  FreeReader fr(text);
  if (fr.next(mems.nsnp) != ReadStatus::ok) {
    errl(1, ff("read error file \"NumberOfSNPs\""));
    write_errlines(1, 1, true);
  }
  mems.msnp = mems.nsnp;
  logged(ff("overwritten NSNP with ", mems.nsnp));
}

// Accepts either numbers in fixed order (samples, burn-in, thinning, dump interval) or a keyword
// with one number, such as "BURN 10000". Settings not given keep their values, and the full set is
// reported at the end.
void get_gibbsopts() {
  auto& g = ggibbs;
  if (next_token()) {
    if (is_digit(ppline.col(ppline.i1))) {
      const std::string rest = pline_text(ppline.i1, 90);
      // Scratch copy: ggibbs is changed only after a read succeeds. Four numbers are tried first,
      // then three, which leave ndump alone; with fewer the run stops.
      int32_t v[4] = {g.nrgibbs, g.nburn, g.nthin, g.ndump};
      if (free_ints(rest, v, 4) == NumStatus::ok) {
        g.nrgibbs = v[0];
        g.nburn = v[1];
        g.nthin = v[2];
        g.ndump = v[3];
      } else if (free_ints(rest, v, 3) == NumStatus::ok) {
        g.nrgibbs = v[0];
        g.nburn = v[1];
        g.nthin = v[2];
      } else {
        errl(1, ff("Failed to read parameters for Gibbs Sampler"));
        write_errlines(1, 1, true);
      }
    } else if (ppline.i2 - ppline.i1 + 1 >= 4) {
      optw::upcase_token(4);
      const std::string w = token().substr(0, 4);
      // An unknown keyword gives a null pointer, which the test below passes over, so such a line
      // just prints the report.
      int32_t* field = w == "SAMP"   ? &g.nrgibbs
                       : w == "BURN" ? &g.nburn
                       : w == "THIN" ? &g.nthin
                       : w == "DUMP" ? &g.ndump
                                     : nullptr;
      if (field && !optw::int_from(ppline.i2 + 1, *field))
        rdpar_err("Error reading Gibbs Sampler setting " + w);
    }
  }
  errl(1, ff("Parameters set for Gibbs Sampler"));
  errl(2, ff("No. of samples         = ", g.nrgibbs));
  errl(3, ff(padto("\"Burn-in\"", 23), "= ", g.nburn));
  errl(4, ff(padto("\"Thinning\" interval", 23), "= ", g.nthin));
  errl(5, ff("Interval to dump chain = ", g.ndump));
  write_errlines(1, 5, false);
}

// Lets a small file in the working directory override a number from the parameter file. A missing
// file or one that does not read leaves the setting alone; an unknown name stops the run.
void hack_number(std::string_view name) {
  screen() << ff("HACK_NUMBER ", name) << '\n';
  std::string text;
  if (name == "NSNPS") {
    if (!count_file("NumberOfSNPs", text)) return;
    int32_t n = 0, m = 0;
    {
      FreeReader fr(text);
      if (fr.next(n) == ReadStatus::ok && fr.next(m) == ReadStatus::ok) {
        mems.nsnp = n;
        mems.msnp = m;
        logged(ff("overwritten NSNP with ", n, " MSNP with", m));
        return;
      }
    }
    // Starts again at the top of the text, because the first reader has already consumed it:
    // "60000 64000" is settled above, "60000" comes here and sets both counts.
    FreeReader fr(text);
    if (fr.next(n) == ReadStatus::ok) {
      mems.nsnp = mems.msnp = n;
      logged(ff("overwritten NSNP with ", n, " and set MSNP = NSNP"));
    } else {
      logged(ff("read error file \"NumberOfSNPs\" - ignored"));
    }
  } else if (name == "METAF") {
    if (!count_file("NumberOfMetaFous", text)) return;
    FreeReader fr(text);
    double g = 0;
    if (fr.next(g) == ReadStatus::ok) {
      // the file changes the count but keeps a request to estimate Gamma
      if (pedigreelist.mf_gamma1 < 0 && g > 0) g = -g;
      // With -4 on the line and 6 in the file this stores -6, with 4 it stores 6; met_opt() then
      // takes both count and sign from it.
      pedigreelist.mf_gamma1 = g;
      logged(ff("overwritten MF_GAMMA1 with ", g));
    } else {
      logged(ff("read error file \"NumberOfMetaFous\" - ignored"));
    }
  } else if (name == "GGRPS") {
    if (!count_file("NumberOfGGroups", text)) return;
    FreeReader fr(text);
    int32_t n = 0;
    if (fr.next(n) == ReadStatus::ok) {
      geneticgroups.nggroups = n;
      logged(ff("overwritten NGGROUPS with ", n));
    } else {
      logged(ff("read error file \"NumberOfGGroups\" - ignored"));
    }
  } else {
    screen() << ff("HACK_NUMBER: Option not recognised ", name) << '\n';
    optw::bare_stop("");
  }
}

}  // namespace tvn
