// The single-step run ("--s1step").
//
// For breeders who predict breeding values from pedigree, records and
// genotypes in one system (H-inverse equations) at given covariance
// matrices. The run branches off after the relationship inverses, builds
// the equations into three stores (solvers/solvers.h: the genotyped
// animals' dense sub-blocks, the dense block of the explicit genetic
// groups, the rest in the linked-list rows), solves them by SSOR PCG or
// by PCG with the diagonal or block preconditioners of
// singlestep.how_precond ("--s1stepa".."e"), optionally with subdomain
// deflation, and writes the solution and residual files and the lines of
// "DEFL.dat"/"DEFL.tex". It ends the run (exit status 2 when not
// converged). The iteration on data (s2step) and the hybrid marker model
// start with its set-up pieces.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/px_lnklst.h"
#include "common/solveits.h"
#include "common/tvn_array.h"
#include "solvers/solvers.h"

namespace tvn {

// ================================================= the run and its pieces
// A run of "--s1step": the equations with the genotyped animals in one
// dense block (one sub-block per coefficient in a principal-component
// model) and the explicit genetic groups in a dense block of their own,
// the rest in px_lnklst, solved by SSOR PCG; never returns.
[[noreturn]] void single_step();
// Its pieces in order (for tests and benchmarks): all before the passes
// (the refusal of in-core options, the set-ups, numbering, recoding and
// the parameter vector);
void s1step_prepare();
// the animal effect, the
// counts of animal types, the levels of the animal effect;
void s1step_setup1();
// the choice of the animal effect: the one "GIN" effect, else the one
// "NRM" effect (kept when the parameter file named it);
void get_krndgin();
// the covariance inverses, the dense block's bounds and the permutation;
void s1step_setup2();
// the three assembly passes (build_s1mme): the structure into the row
// lists, their compaction, then the dense blocks allocated and the values
// added, the zeroed-out equations emptied (in the dense blocks too) and the
// summary of the store;
void s1step_1stpass(int32_t& nequ);
void s1step_2ndpass(int32_t nequ);
void s1step_3rdpass(int32_t nequ);
// the solve, its summary and the solution and residual files.
void s1step_pcg(int32_t nequ);

// The renumbering of the animal effect: old equation kkstart + q(a-1) + k
// of animal a (types itvec(1..na)) to new number kkstart + new(q(a-1)+k).
// Dense animals (types 2, 3; 9 with phantom groups) first, one running
// count over them in pedigree order: q equations each together, or in a
// principal-component model coefficient k of every dense animal in
// sub-block k; then the others in their order. Gives the dense count
// nanim22 and, per dense position (1..nanim22 q), its sub-block.
struct s1_permutation_t {
  std::vector<int32_t> newpos;  // (q na) new local number of each old local number
  std::vector<int32_t> sub;     // (nanim22 q) sub-block of each dense position
  int32_t nanim22 = 0;
};
// With core_first the dense animals typed 3 (the APY core) come first, then
// the other dense animals, each kind in pedigree order.
s1_permutation_t s1_permutation(const Vec<int32_t>& itvec, int32_t na, int32_t q, bool principal, bool phantoms,
                                bool core_first = false);
// The size of the genotyped block, in elements, above which the SSOR solve
// holds it in APY parts when the inverse allows (2^26; tests lower it).
int64_t& s1_parts_limit();

// The dense blocks of the run: the sub-blocks of singlestep.zhzddd and the
// group block geneticgroups.ghg.
s1_store_t s1_run_store();
// The summary lines before ("pre") and after ("aft") the solve; t0 the
// clock count at the start of the iterations, wall0 at the start of the
// scaling.
// The end-of-iterations lines from errl line k on, headed by tag (" S1STEP: "):
// CPU and wall seconds, minutes, and hours past an hour; the next free line.
int pcg_end_lines(int k, std::string_view tag, double cpu, double wall);
void s1pcg_summary(std::string_view mode, int32_t n, int64_t t0 = 0, int64_t wall0 = 0);

// ================================================= the preconditioners and deflation
// The diagonal and block preconditioners of singlestep.how_precond
// ("diagonals", "diagblock", "genoblock", "diaggenos", "diagggrps") and the
// conjugate gradients with them, with subdomain deflation when
// deflated.deflate is set. The genotyped sub-blocks of S are those inside
// singlestep.kkstart+1 .. kkend, the group block the one at
// geneticgroups.kghg1 .. kghg2.

// The set-up: inverted diagonals into s.diainv (0 for an equation left out),
// the dense blocks factored or inverted in their lower triangles (the
// coefficient diagonals saved in singlestep.zdia2 / zdia3 and bound to S's
// blocks for the product), for the block schemes every diagonal block
// (level blocks of random effects in singlestep.hhblox, fixed-effect and
// covariable blocks in the block store). Returns the set-up's wall seconds.
double s1pcg_set_precond(int32_t n, s1_store_t& S, solveits_t& s, block_store& blocks);
// z = M^-1 r: s.adjold into s.adj2.
void s1pcg_apply(int32_t n, s1_store_t& S, solveits_t& s, block_store& blocks);
// Sub-blocks of more equations than this are factored but not inverted
// under "genoblock" (50000; tests lower it).
int32_t& s1_invert_limit();

// The dense-block operations: factor every genotyped sub-block (and invert
// it when singlestep.zhz_invert), factor and invert the group block; apply
// them to adjold over their equations into adj2.
void factor_genos(s1_store_t& S);
void factor_ghg(s1_store_t& S);
void solve_genos(const s1_store_t& S, solveits_t& s);
void solve_ghg(const s1_store_t& S, solveits_t& s);

// One level block of a random effect, order m after ieq (advanced past it):
// formed from the sparse rows (only its diagonal with donly), then order 1
// and uncoupled blocks through s.diainv, coupled ones of order up to
// singlestep.fac3min as a packed (generalised) inverse, above as a
// Cholesky factor in rectangular full packed form, in column s.ncall of
// singlestep.hhblox; and its application to adjold into adj2.
void s1diag_block(int32_t& ieq, int32_t m, bool donly, const px_lnklst_t& A, solveits_t& s);
void s1mult_block(int32_t& ieq, int32_t m, solveits_t& s);

// PCG with the preconditioner of singlestep.how_precond (set up first),
// deflated when deflated.deflate: the solutions in x(1..n), zero on entry.
// A zero residual at the start leaves x = 0; a step with d'Ad <= 0 stops
// naming the iterate. The set-up times in seconds into the two figures.
struct s1pcg_times_t {
  double secs_precond = 0, secs_defl = 0;
  int64_t iter_start = 0;  // clock count at the start of the iterations (0: not set)
};
s1pcg_times_t& s1pcg_times();
void s1pcg_blox(int32_t n, s1_store_t& S, solveits_t& s, Vec<double>& x);

// Subdomain deflation (deflated_t in common/deflated.h): the subdomains of
// the class options, CS = A Z and SCS = E^-1 (E = Z'AZ; a generalised
// inverse when E is not positive definite).
void s1deflate_prep(int32_t n, const s1_store_t& S);
// The coarse matrices of the subdomains counted by s1deflate_prep: CS
// column by column, E, and its inverse into SCS.
void s1deflate_setscs(int32_t n, const s1_store_t& S);
// z(1..n) = the indicator of subdomain j (1..nsubdom).
void s1set_deflvec(int32_t j, int32_t n, double* z);
// w = P v = v - CS SCS Z'v.
void s1mult_deflpsi(int32_t n, const double* v, double* w);
// u(1..m) = Z'v; y(1..n) = Z w.
void s1mult_deflsp(int32_t n, const double* v, double* u);
void s1mult_deflsn(int32_t n, const double* w, double* y);
// x = x + Z SCS (Z'b - CS'x), the final correction.
void s1trans_deflsol(int32_t n, const double* b, double* x);
// The subdomain of every equation (0-based, -1 none), e = 1..n at [e - 1].
const std::vector<int32_t>& s1deflate_domains();

}  // namespace tvn
