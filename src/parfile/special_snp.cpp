// SPECIAL lines for SNP analyses: back-solving of SNP effects after a
// genomic analysis (BSOLVE-SNP) and the covariables carrying SNP effects in
// SNP-by-SNP runs (SNPEFF, QTLEFF).
#include <string>

#include "common/errorlines.h"
#include "common/hhinverse.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/ppline.h"
#include "common/s1stepbacksol.h"
#include "common/snp_analyses.h"
#include "common/units.h"
#include "parfile/optwords.h"
#include "parfile/parfile.h"
#include "parfile/reader.h"

namespace tvn {

namespace {

using optw::next_token;
using optw::token;
using optw::upper;

// vireri_opts uses the running count of SNP effects as the second index of qtleff, which
// readpar_alloc makes with its own literal 29, so the two numbers have to change together.
constexpr int max_snpeff = 29;

}  // namespace

void ParfileReader::bsolvsnp_opts() {
  errl(1, ff("Backsolving for SNP effects specified but not available for"));
  if (model.anal_type != 1) {
    errl(2, ff("current analysis: univariate only"));
    write_errlines(1, 2, true);
  }
  // Counts pairs of trait and term, not distinct effects. If covrand has not been made yet the
  // count stays 0 and the run is refused below.
  int ngin = 0;
  if (model.covrand.allocated())
    for (int t = 1; t <= numbers.nq; ++t)
      for (int j = 1; j <= numbers.nrand(t); ++j)
        if (rtrim(model.covrand(j, t)) == "GIN") ++ngin;
  if (ngin != 1) {
    errl(2, ngin == 0 ? ff("this analysis: no RE with GIN rel. structure found")
                      : ff("this analysis: only one RE with GIN rel. structure allowed"));
    write_errlines(1, 2, true);
  }
  auto& b = s1stepbacksol;
  // A 1-based column, just past the ten characters of BSOLVE-SNP. An R there moves the place for C
  // to column 12: BSOLVE-SNPRC sets both flags, BSOLVE-SNPC only compound_ebv, and in BSOLVE-SNPCR
  // the R is passed over.
  int pos = 11;
  if (word.size() >= 11 && word[10] == 'R') {
    b.reconst_uhat = true;
    pos = 12;
  }
  if (static_cast<int>(word.size()) >= pos && word[static_cast<size_t>(pos - 1)] == 'C')
    b.compound_ebv = true;

  if (!next_token()) {
    errl(1, ff("BSOLVE-SNP: name of random effect missing"));
    write_errlines(1, 1, true);
  }
  const std::string name = token().substr(0, 20);
  if (name.find('+') != std::string::npos) {
    errl(2, ff("correlated genetic effects effects"));
    write_errlines(1, 2, true);
  }
  b.krndback = optw::find_matrix(name);
  if (b.krndback < 0) {
    errl(2, ff("random effect called ", "\"", name, "\""));
    write_errlines(1, 2, true);
  }
  auto& h = hhinverse;
  h.binfile_g22inv = false;
  if (next_token()) {
    // the file name as written, whatever its length
    h.ff_g22inv = rtrim(token());
    // The comparison is case-sensitive: a name ending in BIN sets the binary flag, one ending in
    // bin does not.
    if (h.ff_g22inv.size() >= 3 && h.ff_g22inv.compare(h.ff_g22inv.size() - 3, 3, "BIN") == 0)
      h.binfile_g22inv = true;
  } else {
    h.ff_g22inv = "GRMInv.dat";
  }
  errorlines.lines.fill("");
  options.s1step_gwas = options.force_solerrs = true;
  // the method of G is to be given (or read from "HinvMeta"): a "HINV HOW"
  // line before this one gave it
  if (!h.how_grm_given) h.how_grm = "x      ";
}

// Each call registers one more SNP effect: nqtl goes up by one and qtleff(t, n) gets the position
// of the named covariable among those of trait t. The name has to be found for every trait.
void ParfileReader::vireri_opts() {
  if (!options.snipit) {
    errl(1, ff(rtrim(ppline.pline)));
    errl(2, ff("option \"SNPEFF\" is only valid with run ", "time option --snap"));
    write_errlines(1, 2, true);
  }
  if (!next_token()) {
    errl(1, ff("ERROR: reading name of covariable ", "representing SNP effect"));
    errl(2, ff(rtrim(ppline.pline)));
    write_errlines(1, 2, true);
  }
  const std::string name = rtrim(token().substr(0, 20));
  auto& s = snp_analyses;
  if (s.nqtl + 1 > max_snpeff) {
    errl(1, ff("Maximum no. of \"SNPEFF\" exceeded "));
    errl(2, ff("Current (hard-coded) limit =", max_snpeff));
    write_errlines(1, 2, true);
  }
  const int n = ++s.nqtl;
  for (int t = 1; t <= numbers.nq; ++t) {
    int pos = 0;
    for (int j = 1; j <= numbers.ncov(t); ++j)
      if (rtrim(model.covar(j, t)) == name) {
        pos = j;
        break;
      }
    s.qtleff(t, n) = pos;
    if (pos < 1) {
      std::string names;
      for (int j = 1; j <= numbers.ncov(t); ++j) {
        names += ' ';
        names += rtrim(model.covar(j, t));
      }
      errl(1, ff("Covariable ", "\"", name, "\" for SNP effect", " not found in model"));
      errl(2, ff(" ... valid names for trait no.", t));
      errl(3, ff(names));
      write_errlines(1, 3, true);
    }
    // A second such line naming the third covariable has n = 2 and pos = 3, which stops the run.
    if (pos > n) {
      errl(1, ff("Covariable ", "\"", name, "\" for SNP effect", n));
      errl(2, ff(" ... this is cov. no.", pos, "-- it should be no.", n));
      errl(3, ff(" ... SNPs should be fitted as the FIRST", " covariable(s) in the model!"));
      write_errlines(1, 3, true);
    }
  }
  // Cleared on each call, so with several such lines the options on the last one hold.
  s.qtlname = s.snapcovs = false;
  while (next_token()) {
    // Options are told apart by their first five characters; shorter words, like unknown ones, are
    // passed over without a message.
    if (ppline.i2 - ppline.i1 + 1 < 5) continue;
    optw::upcase_token(5);
    const std::string w = token().substr(0, 5);
    if (w == "NAMES") s.qtlname = true;
    else if (w == "COVOU") s.snapcovs = true;
  }
}

}  // namespace tvn
