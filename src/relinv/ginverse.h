// User-supplied general inverses, metafounder relationship inverses, the
// add-on block of "HIN" effects and Gaussian-kernel inverses.
//
// Log determinants: geninverse.detginv(k) always holds the log determinant
// of the covariance structure itself (the relationship matrix, not its
// inverse), the quantity the likelihood adds. The header of a ".gin" or
// ".BIN" file holds the log determinant of the inverse it contains and is
// converted on reading; "FullGRMInv.BIN", "deth.dat" and the kernel hold or
// give the log determinant of the matrix itself.
#pragma once

#include <cstdint>
#include <string_view>

#include "relinv/relinv.h"

namespace tvn {

// ------------------------------------------------------- checks and levels
// Checks the general inverse of effect ieff: every element, the order nmax,
// the denseness in percent, the summary lines, the level codes. Sets
// geninverse.detginv(ieff), nnginv(ieff), is_dense, gincore(ieff) and the
// levels of the effect. When "FullGRMInv.BIN" serves the effect it is left
// open on f.grm145 after its header for the loading in gen_ginverses.
void check_ginverse(GinFiles& f, int32_t ieff, int32_t& nmax, double& dense);

// ------------------------------------------------------- driver steps
// General-inverse phase of gen_inverses (after get_h22add): checks every
// "GIN" effect, writes its summary block on unit 9, decides and loads the
// in-core copies (dense or sparse), builds Gaussian-kernel inverses.
void gen_ginverses();

// Gaussian-kernel inverse of effect ieff from the squared distances in
// column igin of geninverse.ggincore (n levels); log determinant of K into
// geninverse.detginv(ieff); its line on the summary unit.
void make_gkernel(int unit, int32_t ieff, int32_t n, int32_t igin);

// Numbering of the genotyped animals, add-on block and log determinant of
// the first "HIN" effect.
void get_h22add();

// ------------------------------------------------------- metafounders
// Stops the run for a combination that the metafounder builder cannot serve
// (structure "SEX" or "HIN", the Quaas alternative, inbreeding given in the
// pedigree file). Call for effect kk before its inbreeding step when
// options.metafounder is set.
void check_mf_combination(int32_t kk);
// Gamma and its Cholesky factor (pedigreelist.mfgamma, lgamma), nmfou >= 2.
void get_mfgamma22();
// Inverse of A-Gamma into the (empty, allocated) row-linked store; writes
// name.gin and name.codes unless an H-inverse run without agamma_out, and
// ends the run outside H-inverse runs.
void legarra_nrm(int32_t ieff, int32_t iped, int32_t nanim);
// Metafounder lines of the summary (unit 9) and the end of a metafounder run
// with an "NRM" effect outside H-inverse runs.
void metafounder_summary();

}  // namespace tvn
