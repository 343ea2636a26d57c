// Back-solving of SNP effects from the breeding values of genotyped animals:
// the inverse of G (or G) of the genotyped animals, the blocks of the
// inverse coefficient matrix that belong to them, and the kernels of the
// SNP solutions and their variances.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/factor.h"
#include "common/tvn_array.h"

namespace tvn {

// ------------------------------------------------------------ G or its inverse
// hhinverse.g22 (both triangles) from "GRMInv.dat", else, every animal
// genotyped, from the general inverse of the back-solved effect, else from
// "GRM.dat" (G itself, only for a weight of G of exactly 1); which_grm
// becomes "INV" or "MAT". ierr: no matrix was found (reported, g22
// released). A line that cannot be read, an index outside 1..nanim22 or a
// diagonal that is not positive stops the run naming the file.
void get_ginv(bool& ierr);
// The general inverse of the back-solved effect into hhinverse.g22.
void read45_grminv(bool& ierr);
// "GRMInv.dat" or "GRM.dat": lines "row column value" of an n x n matrix,
// each element filling both triangles of g (or given in both, with the
// same value to rounding). A line that holds anything else (but a comment
// after the value), an index outside 1..n, an element given twice and one
// whose two triangles differ stop the run naming the file, the line and
// the values.
void read_grm_text(const std::string& name, int32_t n, Mat<double>& g);

// ------------------------------------------------------------ inverse-coefficient blocks
// out (k x k, both triangles) = the block of the inverse coefficient matrix
// on the equations eqs (k of them; a number below 1 gives a zero row and
// column). Dense: the lower triangle of zhz holds the inverse.
void dense_inverse_block(const Mat<double>& zhz, std::span<const int32_t> eqs, Mat<double>& out);
// Sparse: inv holds the inverse within the pattern of the factor of the
// neq equations; an element outside it comes from solves with the factor
// whose values (diagonal ldia, off-diagonal lx in the layout of inv) were
// kept before the inverse was formed. Each column of the pattern among eqs
// is scanned once; without a kept factor a block reaching outside the
// pattern stops the run.
void sparse_inverse_block(const factor_t& inv, const Vec<double>* ldia, const Vec<double>* lx, int32_t neq,
                          std::span<const int32_t> eqs, Mat<double>& out);
// Releases the factor values kept for the back-solving.
void drop_backsolve_factor();

// hhinverse.g22 <- C_uu of trait itrait, the block of the genotyped animals.
void pickout_cuu(int32_t itrait);
// hhinverse.g22 += C_ug Q2' + Q2 C_gu + Q2 C_gg Q2' of trait itrait (explicit
// genetic groups, qqq the group proportions of the genotyped animals).
void pickout_cqq(int32_t itrait);

// ------------------------------------------------------------ the run
// s1stepbacksol.ff_scale = lambda beta / s (YANG: lambda beta / sqrt s) and
// the summary of the settings; an unset lambda stops the run.
void write_sumgwas();
// The correlation, regression and intercept of the breeding values tt on
// those rebuilt from the SNP solutions ww and the centred counts z.
void reconstruct_u2hat(const Mat<double>& z, const Mat<double>& ww, const Mat<double>& tt);

// ------------------------------------------------------------ kernels
// Columns a0..a1 (1-based) of x (N x m, the centred counts z_a) <- f Gamma z_a
// and q(a) = f^2 z_a' Gamma z_a. which "INV": g (N x N, both triangles) is
// Gamma; "MAT": g holds the lower Cholesky factor of G.
void calc_ginvz(const Mat<double>& g, bool inverse, double f, int64_t a0, int64_t a1, Mat<double>& x,
                     Vec<double>& q);
// v(a) = sig2 q(a) - w_a' C w_a for the columns w_a of w (N x m) and the
// symmetric C (both triangles): products of C with blocks of columns.
void snp_variances(const Mat<double>& c, const Mat<double>& w, const Vec<double>& q, double sig2, Vec<double>& v);
// The line of one SNP in "BackSoln_SNPeffects.dat".
std::string backsol_line(int32_t snp, int32_t trait, double h, double v, double sig2, double f, bool yang,
                         double p, double ss_denom, bool& tested);

}  // namespace tvn
