// The hybrid marker model (the hybrid run option, behind the developer
// switch "--pexil").
//
// For genomic evaluations with marker effects for the genotyped animals
// and breeding values for the others, whose marker covariates are imputed
// from the pedigree (M1 = -(A^11)^-1 A^12 M2). The run starts as the
// single-step run does (s1step/s1step.h), imputes or reads the imputation
// files "M1A11M1imputed.BIN" and "A21A11A12imput.BIN" (hybrid/impute.h),
// assembles the breeding-value equations in the linked-list store, moves
// the genotyped rows out into the blocks of mems, and solves K x = b by
// diagonal PCG, optionally deflated, with the product K x formed block by
// block (hybrid/hybkernels.h). It writes the summary, "AllSolns.bin",
// the solution files and the lines of "DEFL.dat"/"DEFL.tex", and ends the
// run (exit status 2 when not converged). Every product and sum gives the
// same bits for any thread count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/deflated.h"
#include "common/logical.h"
#include "common/px_lnklst.h"
#include "common/solveits.h"
#include "common/sparse_rows.h"
#include "common/tvn_array.h"
#include "hybrid/hybkernels.h"

namespace tvn {

// ================================================= the run
// A run of the hybrid marker model: marker effects for the genotyped
// animals, breeding values for the others with their marker covariates
// imputed from the pedigree; never returns.
[[noreturn]] void bits4shm();
// The checks, the set-up shared with the single-step run, the equation
// layout, the marker matrix, the marker covariances and the imputation;
// ends an impute-only run.
void s5start();
// The refusals of s5start: no marker effect, no marker count, no pedigree,
// implicit groups, an APY or Woodbury genomic block, "--hdf5"; with
// mems.ignore_genos every animal becomes non-genotyped.
void s5start_checks();
// orders.ieqnew of the marker/animal effect (coefficient, then animal
// within its type: non-genotyped after mems.kkmrk0, genotyped after
// mems.kkmark) and, for "a22only", of the polygenic effect (coefficient,
// then genotyped level).
void hybrid_layout();
// mems.sigmark (q x q) = (generalised) inverse of the covariance matrix of
// effect krndmark divided by nsnp; "a22only" adds the polygenic covariance
// matrix to that of the marker/animal effect in model.cov. Nothing
// without markers (nsnp < 1).
void fudge_covars(int32_t mrkfit, int32_t krndmark, int32_t krndpoly, int32_t nsnp);

// ================================================= the equations and their solution
// The explicit genetic groups of the hybrid equations as the product reads
// them: group equations g1 .. g1 + ng - 1 (from 1; ng 0, none), all before
// the marker/animal effect. ghg (ng x ng, column-major) holds the group
// block in its upper triangle with its diagonal in zdia3; its lower
// triangle and diagonal hold the Cholesky factor when block is set (the
// block is solved exactly in the preconditioner), and its diagonal holds
// zdia3c (the factor's diagonal, else zdia3) between the operations. Q91,
// the block of equations 1 .. g1 - 1 by the groups, is held by form:
// in the stored rows; dense (q91, (g1 - 1) x ng column-major) multiplied by
// dense products or element by element; or its transpose in compressed rows
// qt (ng x (g1 - 1)) with or without the second copy q (Q91 itself,
// (g1 - 1) x ng).
enum class q91_form { stored, dense, dense_loop, rows_second, rows };
struct hybrid_groups_t {
  int32_t g1 = 0, ng = 0;
  double* ghg = nullptr;
  double* zdia3 = nullptr;
  double* zdia3c = nullptr;
  bool block = false;
  q91_form form = q91_form::stored;
  const double* q91 = nullptr;
  csr_view qt, q;
};
// y += the group terms of K x: the group block and Q91 in its form. which
// 0: x general; 1: x the indicator of the equations 1 .. kkfix (the group
// block skipped, Q91 by column sums over those rows); 2: x the indicator of
// kkfix + 1 .. on (Q91 by row sums and column sums over the other rows);
// any other which adds nothing. The diagonal of ghg is zdia3c again after
// the call.
void s5_group_terms(const hybrid_groups_t& G, int which, int32_t kkfix, const double* x, double* y);
// The preconditioner's group part: ghg's diagonal from zdia3 and its lower
// triangle from its upper, then with block the factor (a failure stops with
// "S3STEP" "DPOTRF") and zdia3c its diagonal, else zdia3c = zdia3. Safe to
// repeat.
void s5_group_precond(const hybrid_groups_t& G);
// With block: z of the group equations = the group block solved for r
// (true); false, nothing done.
bool s5_group_solve(const hybrid_groups_t& G, const double* r, double* z);
// The run's groups (geneticgroups, singlestep.zdia3, zdia3c, mems.ghgblock)
// after the assembly.
hybrid_groups_t s5_run_groups();
// The group part of the hybrid assembly: at the start of each data pass the
// group equations (geneticgroups.nghg1 .. kghg2; the structure pass
// allocates ll91, the values pass qq91, ghg, zdia3 and zdia3c); whether
// equation w is a group equation; the coefficient v of group equation w
// with equation c below the groups into ll91 (structure) or qq91 (values);
// after the values pass, zdia3 = zdia3c = the block's diagonal and the
// zeroed equations emptied in the group block and Q91.
void s5_groups_start(bool values);
void s5_groups_finish();
// One pass of the hybrid assembly into px_lnklst: the data part (group
// coefficients by s5_q91_add, the group block through s1_add, none from
// the records of genotyped animals with mems.no_ghg22), add991, the
// covariable block and the relationship part through the single-step
// adders (s5_peds_part for the marker/animal and polygenic effects).
void build_s5mme(bool lval);
// The hybrid coefficient matrix K as the blocks its product reads (all
// views, nothing owned but the covariance matrices and the plans):
// equations 1..k0 block 1, k0+1..k the non-genotyped animals (coefficient,
// then animal), k+1..n the marker effects (coefficient, then marker).
// store: the stored rows 1..k (lower triangle, diagonal apart); a11: A^11
// ("separ"; rows 0 when added in); poly: the polygenic A^-1 ("allanis",
// "separ"; equations kpoly0 + (animal - 1) q + coefficient); a12, a21: the
// blocks of the NRM inverse; grp: the explicit genetic groups (the group
// block and Q91 outside the stored rows); z13 (q n2 x k0), z31 = z13', z33 (q n2,
// lower triangle with the diagonal): the genotyped rows of the
// breeding-value equations; m2 (n2 x m) and m4 = M1' A^11 M1 (m x m, lower
// triangle) column-major. sgv, spv, sav: Sigma^-1 of the marker/animal
// effect, of the polygenic effect and of the marker effects (q x q);
// bind() sets the pointers to them and the symmetric plans.
// a22only: the polygenic effect of the genotyped animals alone, equations
// kpoly0 + (coefficient - 1) n2 + animal, with a22 = A22^-1 (n2, lower
// triangle with the diagonal) and m33 = A^21 (A^11)^-1 A^12 (n2 x n2,
// column-major, lower triangle read; null without non-genotyped animals).
struct hybrid_eqs_t {
  int32_t k0 = 0, k = 0, n = 0, q = 1, n1 = 0, n2 = 0, m = 0, kpoly0 = 0;
  const px_lnklst_t* store = nullptr;
  csr_view a11, poly, a12, a21, z13, z31, z33;
  hybrid_groups_t grp;
  const double* m2 = nullptr;
  const double* m4 = nullptr;
  std::vector<double> sgv, spv, sav;
  const double *sg = nullptr, *sp = nullptr, *sa = nullptr;
  symcsr_plan p11, ppoly, p33;
  bool a22only = false;
  csr_view a22;
  const double* m33 = nullptr;
  symcsr_plan p22;
  // set by bind(): the stored rows, A^11 and block 33 with both triangles
  // (from their values then); M2 by rows (m2t, m x n2) for the one-pass
  // product when block 33 couples animals of one tile of m2tile rows only
  // and the copy finds room (m2tile 0 otherwise)
  sym_rows_t srows, s11, s33;
  std::vector<double> m2t;
  int32_t m2tile = 0;
  // scratch of the product (a call inside a parallel region takes its
  // own), and its time by part summed over the calls:
  // the pass over rows 1..k (stored rows, Z13, Z31, A^11, A^12), A^21 and
  // the polygenic A^-1, M2 with block 33, M4
  struct work_t {
    std::vector<double> w2, w3, c13, c21, u3, r3, ra, vm, part, xp, wp, yp;
    double t_rows = 0, t_a = 0, t_m2 = 0, t_m4 = 0;
  };
  mutable work_t work;
  void bind();
};
// The principal-component scale: no covariance factor in any relationship
// term (Sigma^-1 of the animal and polygenic effects the identity) and the
// prior of the marker effects omega I.
void s5_pc_scale(hybrid_eqs_t& E, double omega);
// "a22only": the checks of its options (a stop naming the option) and its
// blocks of the run (mems) into E; spv is the caller's.
void s5_a22only_eqs(hybrid_eqs_t& E);
// The terms of the "a22only" polygenic effect in y = K x: the prior of p,
// and the prior of the non-genotyped animals given u2 = M2 a + p (u3 = M2 a
// of the product; r3 the rows of the genotyped animals before M2'); and
// their diagonal added to d.
void s5_a22only_product(const hybrid_eqs_t& E, const double* x, const double* u3, double* r3, double* y);
void s5_a22only_diagonal(const hybrid_eqs_t& E, double* d);
// y = K x (x, y of n elements from 0). which 0: any x; for the indicator
// vectors of the deflation the blocks where x is zero are skipped: which 1,
// x zero beyond the fixed effects; 2, x zero on the markers; 3, x the
// indicator of markers k1..k2 of every coefficient (x not read: column sums
// of M2 and M1' A^11 M1 over the chunk, of the covariance inverses over
// the coefficients). nbv: the last equation of the genotyped animals in the
// breeding-value numbering (k + q n2). Any other which gives y = 0.
void s5mult_zhz_t(const hybrid_eqs_t& E, int32_t which, int32_t k1, int32_t k2, int32_t nbv, const double* x,
                  double* y);
// The product of which 3 into y (zero on entry).
void s5mult_chunk(const hybrid_eqs_t& E, int32_t k1, int32_t k2, int32_t nbv, double* y);
// The diagonal of K.
void s5_diagonal(const hybrid_eqs_t& E, double* d);
// diainv = 1 / diag(K) for every positive diagonal; a zero diagonal keeps
// 0 and stops when its right-hand side b is not 0; a negative one stops.
void s5pcg_precond_xx(const hybrid_eqs_t& E, const double* b, double* diainv);
// ---- subdomain deflation of the hybrid conjugate gradients
// A subdomain, in the order of the columns of Z: type 1 the fixed effects
// 1..kkfix, 2 the other effects, 3 a chunk of markers k1..k2 of every
// coefficient, 4 a chunk of group equations k1..k2, 5 a chunk of the
// non-genotyped animals' equations k1..k2.
struct s5_subdomain_t {
  int32_t type = 0, k1 = 0, k2 = 0;
};
// The subdomains of a hybrid system of n equations (k before the markers,
// m markers for each of q coefficients): the fixed effects 1..kkfix (none
// when 0); the group equations kghg1..kghg2 and the non-genotyped animals'
// equations knrm1..knrm2 in chunks of nchunk_gg and nchunk_nrm (neither
// when last < first); markers in chunks of nchunk (none below 1); with
// other, kkfix+1..k less the classes in chunks as one subdomain. Markers
// outside every chunk are not deflated. s5deflate_layout fills sub and dom
// (the subdomain of every equation, 0-based, -1 none); deflate_setscs the
// coarse matrices in coarse (the run's `deflated`, or a test's own).
struct s5_deflation_t {
  int32_t n = 0, k = 0, m = 0, q = 1, kkfix = 0;
  int32_t kghg1 = 0, kghg2 = -1, knrm1 = 0, knrm2 = -1;
  int32_t nchunk = 0, nchunk_gg = 0, nchunk_nrm = 0;
  bool other = false;
  std::vector<s5_subdomain_t> sub;
  std::vector<int32_t> dom;
  deflated_t* coarse = nullptr;
};
void s5deflate_layout(s5_deflation_t& D);
// z (n elements, or nullptr) = the indicator of the next subdomain of the
// type, i + 1; for the chunk types k2 holds the last equation (marker) of
// the chunk before and on return k1, k2 the new chunk's. False, nothing
// set, when the class has no further chunk (or no subdomain of the type).
bool set_deflvec(const s5_deflation_t& D, int32_t type, int32_t& i, int32_t& k1, int32_t& k2, double* z);
// CS = K Z one product a subdomain (which 1 the fixed effects, 2 or 0 the
// other effects, 0 the chunks of groups and animals, 3 the marker chunks)
// and SCS = E^-1; coarse->nsubdom and both matrices allocated here ("S5-CS",
// "S5-SCS"). E not positive definite stops ("Deflate SCS").
void deflate_setscs(const hybrid_eqs_t& E, int32_t nbv, s5_deflation_t& D);
// The deflation of the run from `deflated` (the defaults of the chunk
// sizes resolved: -9 one chunk of the whole class; classes that are empty
// switched off; no markers or no genotyped animals stop), its coarse
// matrices built: the run's s5_deflation_t.
s5_deflation_t& s5deflate_prep(const hybrid_eqs_t& E, int32_t nbv);
// y = P x = x - CS SCS Z'x; v = Z'x; y = Z v; x = x + Z SCS Z'(b - K x).
void mult_deflpsi(const s5_deflation_t& D, const double* x, double* y);
void mult_deflsp(const s5_deflation_t& D, const double* x, double* v);
void mult_deflsn(const s5_deflation_t& D, const double* v, double* y);
void trans_deflsol(const s5_deflation_t& D, const double* b, double* x);

// The run's deflation when deflated.deflate (else nullptr), between its
// "Begin deflate-prep" and "End deflate-prep" lines (the seconds in
// mems.t_s5[3]); its rows of the summary; after the iterates its lines
// appended to "DEFL.dat" and "DEFL.tex" and the coarse matrices released.
const s5_deflation_t* s5step_deflate(const hybrid_eqs_t& E, int32_t nbv);
void s5defl_summary(std::vector<std::string>& L);
void s5step_defl_lines();

// Conjugate gradients on K x = b with the diagonal preconditioner, from
// x = 0 (a zero b gives x = 0 and a message); the iterates carried out.
// With a deflation D the first residual, every product and every
// recomputed residual are projected, and x is corrected after the last
// iterate.
int32_t s5pcg_blox(const hybrid_eqs_t& E, const double* b, double* x, const double* diainv, solveits_t& s,
                   const s5_deflation_t* D = nullptr);
// The relationship part of random effect k in the hybrid assembly: true
// when taken here (the marker/animal effect: A^11 alone for "addin",
// nothing for "separ"; the polygenic effect in "separ"), false for the
// ordinary adders.
bool s5_peds_part(int32_t k, const Mat<double>& S, const Mat<logical>& M, bool lcompr, bool loffd);
// The assembly of the breeding-value equations into px_lnklst: the
// structure pass (neq set); after s1step_2ndpass has compacted the lists,
// the values pass, the count of zero elements and the polygenic A^-1 kept
// for "separ".
void s5step_1stpass(int32_t& neq);
void s5step_3rdpass(int32_t neq);
// The genotyped rows K+1..neq out of the store into mems (blocks 13, 31,
// 33; a coefficient with a non-genotyped animal stops), and b: the
// right-hand side of blocks 1 and 2 followed by (I x M2') r3.
void s5step_m2xrhs(int32_t neq, std::vector<double>& b);
void dealloc_a11();
// The equations of the run as the product reads them.
hybrid_eqs_t s5_run_eqs();
// The summary of settings and sizes before the first iterate.
void write_pcgsummary();
// The preconditioner, the iterates, the result lines (a WARNING with the
// relative residual when not converged), "AllSolns.bin" with
// "--solerrors", the solution files unless "--nosolutions".
void s5step_pcg(int32_t neq, const std::vector<double>& b);
// bits4shm from the first assembly pass to the normal end.
[[noreturn]] void s5step_solve();

}  // namespace tvn
