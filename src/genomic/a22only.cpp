// The A22-only run: the pedigree, A22 by Colleau's method and/or its inverse
// as the Schur complement of the NRM inverse, their dense files and a
// section of the pedigree summary.
#include <cstdint>
#include <string>

#include "common/filenames.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "pedigree/pedigree.h"
#include "relinv/relinv.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

// Unit number for the pedigree summary, which summary_section opens, fills and closes off with
// write_tvnbottom.
constexpr int sumped_unit = 9;

// Before the dense inversion of more than 20000 genotyped animals.
void large_inversion(const std::string& line1) {
  // Up to and including 20000 animals this returns silently; from 20001 on, the dimension is shown
  // and the run pauses before the inversion begins.
  const int32_t n = singlestep.nanim22;
  if (n <= 20000) return;
  errl(1, line1);
  errl(2, ff(" -- Start direct inversion? Dimension", n));
  write_errlines(1, 2, false);
  programmed_pause();
}

// Call this after the matrices are written: it reports the counts and file names held in the
// fields that get_a22 hands to write_x22. Lines for a matrix appear only when its output flag is
// set.
void summary_section() {
  const hhinverse_t& h = hhinverse;
  unit_open(sumped_unit, filenames.sumpedfile, true);
  std::ostream& o = unit(sumped_unit);
  o << '\n'
    << " Module HINVERSE: Wrote out file(s) with A22/A22-inverse only\n"
    << f3(" ... mode of calculation", h.how_a22) << '\n'
    << f2("No. of animals (total) ", numbers.nanim) << '\n'
    << f2("No. of genotyped animals", singlestep.nanim22) << '\n';
  if (h.a22_out) o << f2("No. of non-zero elements in A22", h.nnz1) << '\n';
  if (h.a22inv_out) o << f2("No. of non-zero elements in inverse of A22", h.nnz2) << '\n';
  if (h.a22_out) o << f3("Output file with A22 ", h.ff_a22) << '\n';
  if (h.a22inv_out) o << f3("Output file with inverse of A22 ", h.ff_a22inv) << '\n';
  write_tvnbottom(sumped_unit);
}

}  // namespace

void get_a22() {
  hhinverse_t& h = hhinverse;
  screen() << ff("GET A22 only") << '\n';
  // A request for just one matrix decides the method, whatever how_a22 held: A22 alone gives
  // COLLEAU, the inverse alone INDIREC. With both flags set the given how_a22 stands, and so has
  // to be one of these two names.
  if (h.a22_out && !h.a22inv_out) h.how_a22 = "COLLEAU";
  else if (h.a22inv_out && !h.a22_out) h.how_a22 = "INDIREC";
  if (h.how_a22 != "COLLEAU" && h.how_a22 != "INDIREC") {
    errl(1, ff("A22-only run: method of calculation \"", h.how_a22, "\" not known"));
    errl(2, ff("... expect COLLEAU (A22 by Colleau's method) or INDIREC (its inverse from the NRM inverse)"));
    write_errlines(1, 2, true);
  }
  // the run writes the whole matrices, in the order of the animals
  if (is_apy_form(h.apy_form)) {
    screen() << ff("A22-only run: APY form ", h.apy_form, " not used - A22 is written in full") << '\n';
    h.apy_form = "FULLINV";
  }
  pedigree_list();
  levels.rn_nlev.fill(numbers.nanim);
  secateurs();
  gen_inverses();
  count_genos();
  refuse_group_types();
  renumber_genos(0);

  if (h.how_a22 == "COLLEAU") {
    calc_a22(pedigreelist.nmfou);
    write_x22(h.a22, 3, "a22", h.binfile_a22, h.nnz1, h.ff_a22);
    if (h.a22inv_out) {
      large_inversion("Calculation of A22 - but A22^{-1} to be written out as well");
      // The inversion overwrites h.a22, so A22 has to be on file before this step. From here on
      // h.a22 holds the inverse, which a22_content records and the next write relies on.
      invrt_x22(h.a22, 3, "a22", h.deta22);
      h.a22_content = "INV";
      write_x22(h.a22, 6, "a22inv", h.binfile_a22inv, h.nnz2, h.ff_a22inv);
    }
  } else {
    aa22inv_indirect();
    write_x22(h.a22inv, 6, "a22inv", h.binfile_a22inv, h.nnz2, h.ff_a22inv);
    if (h.a22_out) {
      large_inversion("Indirect calculation of A22^{-1} - but A22 to be written out as well");
      double logdet_inv = 0;
      invrt_x22(h.a22inv, 6, "a22inv", logdet_inv);
      // The inversion returns the log determinant of the matrix it was given, here A22-inverse,
      // and ln det A22 is its negative: -3.2 becomes 3.2.
      h.deta22 = -logdet_inv;
      // The array is still h.a22inv, but after the inversion in place it holds A22, hence the name
      // "a22" and the A22 count and file fields.
      write_x22(h.a22inv, 3, "a22", h.binfile_a22, h.nnz1, h.ff_a22);
    }
  }
  summary_section();
  tavrindone();
}

}  // namespace tvn
