// The GRM-only run: G of the animals of the marker file alone (no pedigree),
// its eigenvalues, G and/or its inverse in the dense, Woodbury or APY form,
// and a section of the pedigree summary.
#include <cstdint>
#include <string>

#include "common/filenames.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/singlestep.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "pedigree/pedigree.h"

namespace tvn {

namespace {

constexpr int sumped_unit = 9;

// Guards what this run can compute without a pedigree. A negative halpha is a code asking for
// alpha from the means of A22 and G, and a lambda other than 1 would blend in (1 - lambda) A22; no
// A22 is built here, so neither can be served.
void check_grmonly() {
  const hhinverse_t& h = hhinverse;
  if (mems.nsnp <= 0) {
    errl(1, "No. of markers not specified or invalid - edit *.par file");
    write_errlines(1, 1, true);
  }
  if (h.halpha < 0) {
    errl(1, "Estimation of \"alpha\" not available for this option");
    write_errlines(1, 1, true);
  }
  if (h.hlambda != 1) {
    errl(1, "\"Blending\" with A22 not available for this option - set lambda =1");
    write_errlines(1, 1, true);
  }
}

// epsilon on the diagonal of G, in full or in its APY parts
void add_epsilon() {
  hhinverse_t& h = hhinverse;
  const int32_t n = singlestep.nanim22;
  // Which array is allocated tells the storage form. In the APY form the diagonal is split over
  // two arrays: with n = 10 and nc = 4, elements 1 to 4 lie on the diagonal of g22core and 5 to 10
  // in g22diag, which keeps the animal's own number as its index.
  if (h.g22core.allocated()) {
    const int32_t nc = singlestep.nanim33;
    for (int32_t i = 1; i <= nc; ++i) h.g22core(i, i) += h.hepsil;
    for (int32_t i = nc + 1; i <= n; ++i) h.g22diag(i) += h.hepsil;
  } else {
    for (int32_t i = 1; i <= n; ++i) h.g22(i, i) += h.hepsil;
  }
}

void summary_section(bool eigenlines) {
  const hhinverse_t& h = hhinverse;
  const singlestep_t& ss = singlestep;
  ginit_list();
  std::ostream& o = unit(sumped_unit);
  o << ' ' << '\n'
    << " Module HINVERSE: Wrote out file(s) with GRM/GRM-Inverse only\n"
    << f2("No. of markers used ", mems.nsnp) << '\n'
    << f2("No. of genotyped animals", ss.nanim22) << '\n';
  if (ss.nanim33 > 0)
    o << f2("No. of \"core\" animals for APY", ss.nanim33) << '\n'
      << f3("Method to determine \"core\"", dq(h.apy_core)) << '\n';
  // ss_denom holds 1/d at this point, so its reciprocal is printed: 0.0004 gives a denominator of
  // 2500.
  o << f3("Centering of markers", dq(h.how_center)) << '\n'
    << f3("Method for GRM", dq(rtrim(h.how_grm))) << '\n'
    << f3("Method for GRM Inverse", dq(rtrim(h.apy_form))) << '\n'
    << f1("Denominator of G", 1.0 / h.ss_denom) << '\n'
    << f1("Constant added to diagonals of G (epsilon)    ", h.hepsil) << '\n'
    << f1("Multiple of J added to G (alpha)              ", h.halpha) << '\n';
  // Zero is the value set at the start of the run and stands for no log determinant, as when G
  // alone was written.
  if (h.detg22 != 0) o << f1("Log determinant of G     ", h.detg22) << '\n';
  if (h.need_gmeans)
    o << f1("Mean of elements of \"raw\" G                   ", h.gbar) << '\n'
      << f1("... minimum & maximum (off-diagonal elemnts)  ", h.g22min, h.g22max) << '\n'
      << f1("Mean of diagonal elements \"raw\" G             ", h.dgbar) << '\n'
      << f1("... minimum & maximum                         ", h.dg22min, h.dg22max) << '\n';
  if (h.g22_out) o << f2("No. of non-zero elements in GRM (one triangle)", h.nnz1) << '\n';
  if (h.g22inv_out) o << f2("No. of non-zero elem.s in GRM inverse (triangle)", h.nnz2) << '\n';
  if (h.g22_out) o << f3("Output file with GRM ", h.ff_g22) << '\n';
  if (h.g22inv_out) o << f3("Output file with inverse of GRM ", h.ff_g22inv) << '\n';
  if (eigenlines) {
    o << f3("Output file with eigenvalues of GRM ", "GRMEig.dat") << '\n'
      << f2("No. of eigenvalues > operational zero", h.nrank) << '\n'
      << f2("... no. of PCs explaining 95% of variation", h.n95) << '\n'
      << f2("... no. of PCs explaining 98% of variation", h.n98) << '\n'
      << f2("... no. of PCs explaining 99% of variation", h.n99) << '\n';
    if (h.how_eigs == "EIGVECS")
      o << f3("Output file with eigenvectors of GRM ", h.binfile_evecs ? "GRMEVecs.BIN" : "GRMEVecs.dat") << '\n';
  }
  write_tvnbottom(sumped_unit);
}

}  // namespace

void get_grmonly() {
  hhinverse_t& h = hhinverse;
  singlestep_t& ss = singlestep;
  screen() << "\"H-inverse\": calculate GRM/GRM-Inverse only" << '\n';
  check_grmonly();
  h.detg22 = 0;
  h.nnz1 = h.nnz2 = 0;
  // A run that asks for neither G nor its eigenvalues gets the inverse. This has to precede the
  // epsilon test below, which reads g22inv_out.
  if (!h.g22_out && !h.g22eig_out) h.g22inv_out = true;
  if (h.g22inv_out && h.hepsil == 0) {
    errl(1, "Inverse of GRM required but no modification of \"raw\" GRM (epsilon is zero)");
    errl(2, "this may cause numerical problems ..");
    write_errlines(1, 2, false);
  }
  numbers.nanim = 0;
  // A placeholder below 1 until the animals of the marker file are counted; n is taken from this
  // field after that pass, and the test on n stops a run without animals.
  ss.nanim22 = -99;
  {
    std::string form;
    bool hdf5 = false;
    // A first pass over the file, closed again before get_markmatrix reads the counts. The open
    // comes first because it records the form that sizes the record buffer of alloc_tvec4.
    open_mark69(form, true, hdf5);
    if (hdf5) readm2frohdf5();
    alloc_tvec4();
    check_marks(form);
    close_mark69();
  }
  const int32_t n = ss.nanim22;
  if (n < 1) {
    errl(1, "No genotyped animals found - no \"G-inverse\" ");
    write_errlines(1, 1, true);
  }
  // Rounds to the nearest whole animal: 1250 animals with a proportion of 0.25 give 312.5, hence a
  // core of 313. A proportion of zero or less keeps the core size already set.
  if (h.apy_prop > 0) ss.nanim33 = static_cast<int32_t>(static_cast<double>(n) * h.apy_prop + 0.5);
  mems.use_hashtab = false;
  get_markmatrix();
  bool eigenlines = false;
  if (h.apy_form == "FULLINV") {
    calc_g22();
    add_epsilon();
    // G goes to its file with epsilon included, and before the steps below, which overwrite g22
    // with eigenvectors' work or with the inverse.
    if (h.g22_out) write_x22(h.g22, 3, "g22", h.binfile_g22, h.nnz1, h.ff_g22);
    if (h.g22eig_out) {
      double emax = 0, emin = 0;
      // writes the inverse from the eigenvectors when it is asked for
      eigdec_x22(h.g22, 3, "g22", h.nrank, h.detg22, emax, emin);
      eigenlines = true;
    } else if (h.g22inv_out) {
      invrt_x22(h.g22, 3, "g22", h.detg22);
      // The inversion fills the lower triangle only; write_x22 mirrors it before writing. Name
      // length 6 adds "Inv" to the file stem, so this file does not replace that of G.
      write_x22(h.g22, 6, "g22inv", h.binfile_g22inv, h.nnz2, h.ff_g22inv);
    }
  } else if (h.apy_form == "WOODBUR") {
    g22inv_wood(3, "g22", h.detg22);
    write_x22(h.g22, 6, "g22inv", h.binfile_g22inv, h.nnz2, h.ff_g22inv);
    // The Woodbury form never holds G itself, and g22 now contains the inverse. Clearing the flag
    // keeps the summary from listing a G file that was not written. Epsilon enters inside
    // g22inv_wood, hence no add_epsilon in this branch.
    h.g22_out = false;
  } else if (h.apy_form == "MISZTAL") {
    calc_g22();
    add_epsilon();
    // Works in place on the two parts, so epsilon must already be on both diagonals. When G is
    // asked for, its APY approximation is written in this call, before the parts are replaced.
    invrt_g22apy(3, "g22", h.detg22);
    write_g22apy(h.g22core, h.g22diag, 6, "g22inv", h.binfile_g22inv, h.nnz2, h.ff_g22inv);
  } else {
    screen() << ff("APYFORM ", h.apy_form) << '\n';
    tvn_notyet();
  }
  summary_section(eigenlines);
  tavrindone();
}

}  // namespace tvn
