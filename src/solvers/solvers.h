// Iterative and single-step BLUP solvers.
//
// The iterative BLUP run (solvit_mme) builds the mixed model equations at
// the starting covariance matrices in two passes into the linked-list store
// px_lnklst (mme/mme.h): the structure into the row lists, compacted in
// place, then the values into the compacted rows of the strict lower
// triangle, the diagonal in zdia and the right-hand side in zrhs. They are
// solved by conjugate gradients with the SSOR preconditioner (Eisenstat's
// trick), with the block-diagonal preconditioner, or by block Gauss-Seidel.
//
// The solver kernels take the equations, the controls and vectors, the
// solutions and the block store as one lnk_solver_t, so that any store can
// be solved alone; the driver binds them to the run's records.
//
// The iterative BLUP run (solvers, `solvers/solvers.h`) branches off after the
// parameter vector (`options.solvitonly` without dense storage) and ends the
// run: `solvit_mme` = `solvit_refusals`, `solvit_assemble` (`setup_solvit`:
// covariance inverses at the start values, identity `orders.ieqnew`; two
// passes of `build_llmme` into `px_lnklst`, the data part through the REML
// build's subject pass `subject_blocks` of mme, then "MaxNonZeros", the
// compaction, the zeroed-out equations), `solvit_solve` (with "--mmeout"
// "MMECoeffMatrix.dat" by `write_mme_c`; the block set-up `diablox`; SSOR PCG
// `s0pcg_ssor`, block-diagonal PCG `precongrad` or block Gauss-Seidel
// `gausseidel`; "NOT converged" reported), `solvit_outputs` (the listing and
// end, or `write_fixsolns`, `write_randsolns` or the pair files
// `write_randsweet`, `write_residuals`). The kernels take an `lnk_solver_t`
// (the store, `solveits_t`, the solutions, the `block_store` of inverted
// diagonal blocks, a temporary record file removed with the store) so that
// any store is solved alone; `check_pcgconv` and the block walks
// (`mult_fixeff`, `mult_raneff`, `mult_covblocks`, the block routines) serve
// the later solvers. Vector sums are plain loops in one order; only the
// back-scaling of the SSOR solutions is a parallel loop.
//
// Every iterative solver stops by one rule free of the unit of the traits
// (`stop_rule`, pcg.cpp): the change of the solutions relative to the
// solutions below `c_conver`, or the squared residual relative to the
// squared right-hand side below `d_conver` (Gauss-Seidel: both below
// `c_conver`, every 20th iterate, its residual from a fresh product; SSOR:
// the residual of the transformed equations relative to their start, a
// fresh product deciding when it passes; the others: the residual their
// iterates carry). No diagonal or pivot test of
// a preconditioner depends on the unit either: a diagonal is left out only
// when it is 0, and the blocks are inverted in the units of their diagonals
// (`block_inverse`). At the end each solver forms the relative residual
// ||b - Kx|| / ||b|| of its solutions from a fresh product (`fresh_residual`,
// into `solveits.relres`) and `report_solution` puts it on screen, in the
// log and at the head of "FixSolutions.out"; a solver at its limit of
// iterates or with a residual more than `residual_margin` times its bound
// warns, and the run ends with exit status 2 after its files are written.
//
// The single-step run (solvers, `single_step` in `solvers/solvers.h`; "--s1step")
// branches off after the relationship inverses and ends the run:
// `s1step_setup1` (the animal effect `get_krndgin`, `count_genos`),
// numbering, recoding, parameter vector, `s1step_setup2` (covariance inverses
// through `setup_solvit`, `orders.ieqnew` from `s1_permutation`: the dense
// animals first, one running position each in every sub-block), the passes
// (the steps of the iterative run's `lnk_assemble`: `lnk_structure`,
// `lnk_compact`, `lnk_values`, with the pass `build_s1mme`, whose data part and
// relationship adder `s1add_block` of mme (the sources' tag "S1STEP") place
// every coefficient by `s1_add`: within one dense sub-block into
// `singlestep.zhzddd`, among explicit groups into `geneticgroups.ghg`, upper
// triangles, allocated for the values pass; all else into `px_lnklst`, so the
// lists never hold the dense blocks; `s1_split` does the same for a store
// built whole, in tests and benchmarks; the lists' first capacity is the
// estimate less the coefficients the dense blocks hold), SSOR PCG
// `s1pcg_ssor` over the three stores (an `s1_store_t`; `s0pcg_ssor` is its
// case without dense blocks), the product `s1mult_zhz`, the summary
// `s1pcg_summary` (its first line `pcg_line`, the layout of the progress lines
// with the last step length `solveits.alpha` that `check_pcgconv` keeps; one
// line appended to "DEFL.dat"/"DEFL.tex" when deflation
// is set), the solution and residual files. The other schemes
// ("--s1stepa".."e", `singlestep.how_precond`; `solvers/s1precond.cpp`) run
// `s1pcg_blox`: `s1pcg_set_precond` builds M once (inverted diagonals in
// `solveits.diainv`; the genotyped sub-blocks and the group block factored or
// inverted in their lower triangles by `factor_genos`/`factor_ghg`, their
// coefficient diagonals saved in `singlestep.zdia2`/`zdia3` and bound to the
// store's `s1_dense_t` so that the product swaps them in; for "diagblock" and
// "genoblock" the walk `s1diablox` over the fixed-effect and covariable
// blocks of the iterative run and the level blocks of random effects,
// `s1diag_block` into `singlestep.hhblox`: packed generalised inverses up to
// `singlestep.fac3min`, Cholesky factors in rectangular full packed form
// above), `s1pcg_apply` applies it, and the iterates are the one PCG loop
// `pcg_iterate` (pcg.cpp) that `precongrad` also runs, with the product and
// the preconditioner passed in. Deflation (`solvers/s1deflate.cpp`,
// `deflated`): `s1deflate_prep` counts the subdomains and gives each equation
// its subdomain (Z is never stored), `s1deflate_setscs` forms CS = AZ (m
// products) and SCS = E^-1 (a generalised inverse when E is not positive
// definite), through the operations shared with the hybrid model
// (`solvers/deflation.h`); the projection `s1mult_deflpsi` enters the loop through its
// `project` hook and `s1trans_deflsol` corrects the result. The switches
// `s1_invert_limit()` (50000) and `singlestep.fac3min` (25) are the seams the
// tests lower.
//
// Single-step BLUP by iteration on data (solvers, `single_step_iod444`;
// "--s2step", files `solvers/s2step*.cpp`) never forms the coefficient
// matrix. `check_settings444` (the input files first, then the options and
// the covariance structures: "NRM" for the genomic animal effect, "IDE" or
// "NRM" for the others), `s2step_options` (thread count `s2step_threads`,
// the fixed option fields, the data held in memory), `s1step_setup1`,
// numbering, recoding, parameter vector, `s2step_setup2` (covariance inverses
// through `setup_solvit`, `s2step_map`: the genotyped animals first within
// the animal effect, `singlestep.iangeno`/`jangeno`), then either
// `s2step_setup3` (the add-on file "Hinverse-Delta.BIN" into
// `singlestep.h22add`, both triangles) or, with trait-specific lambda,
// `build_superh1` (`get_covgenrpg` for "VarGenRPG.dat", `read_grmmod` for
// "GRMmod.dat", "A22.dat", "A22Inv.dat", `calc_candec` and one slice
// (G22 + lambda_k A22)^-1 per canonical trait in `singlestep.zhzddd`).
// `s2step_incore1` makes the one assembly pass over the subject blocks of
// mme (`subject_blocks`, taken apart by `s2::subject_scatter`): the
// right-hand side, the data-part diagonal, the covariable block `sparse.xhx`
// and the group block `geneticgroups.ghg` (upper triangles; their Cholesky
// factors go below the diagonal in `get_s2precond`), and the diagonals of
// every NRM inverse (`singlestep.nrmdia`, `nrmdia2`); `s2step_incore2` the
// relationship part of the diagonal. The product `s2mult_zhz` is the data
// part (`s2_data_product`: per subject Q' R^-1 Q x from the records in
// memory on the threads, each subject into its own places, gathered per
// equation in subject order; with explicit genetic groups or records that
// need the general kernels, the subject blocks of mme one after another with
// the stored diagonal and blocks), S x for "IDE" effects, `s2_colleau` for
// "NRM" effects (A^-1 = (I - P)' D^-1 (I - P): the parents' columns in one
// parallel pass, the progeny's halves to their parents in pedigree order)
// and `s2_h22` / `s2_h22_canonical` for the genotyped block (tiled BLAS of
// genomic). Every sum is taken in an order that does not depend on the
// thread count. `s2step_pcg` (block-diagonal preconditioned CG, every
// equation with a positive diagonal preconditioned, non-convergence warned
// with the relative residual) writes the solution files and the option
// summary.
//
// The hybrid marker model (solvers, `bits4shm` in `solvers/solvers.h`; the
// hybrid run option, behind the developer switch) starts as the single-step
// run does (`s5start`: `s5start_checks` refuses APY/Woodbury blocks and
// "--hdf5", `s1step_setup1`, numbering, `renumber_genos` with the equation
// ranges of `mems`, recoding, parameter vector, `fudge_covars` into
// `mems.sigmark`, `s1step_setup2`, then `hybrid_layout` renumbers the
// marker/animal and "a22only" polygenic equations in `orders.ieqnew`), reads
// the marker matrix and imputes (`s5step_markers_tx`, `hybfiles.cpp`). The
// blocks of the NRM inverse by animal type (`split_nrm`, `hybnrm.cpp`: A^12,
// A^21 through `for_nrm_elements` of genomic and the row-linked store,
// A22-inverse from "A22Inv.dat" at (max, min), A^11 as its lower triangle by
// rows in `linked_list`, or its factor `a11_factor_t` by AMD, `ssmbfct` and
// `ggsfct` for "choles") feed the kernel `impute_products` (`hybimpute.cpp`),
// which takes the matrices as an `impute_blocks_t` and forms the lower
// triangle of M1' A^11 M1 (`mems.xmm4`) and A^21 (A^11)^-1 A^12 (`mems.xmm33`)
// column by column (one thread per column: "choles", "imppcg" `pcg_diag_a11`,
// "imppcs" `pcg_ssor_a11` on a scaled copy of A^11) or in blocks of 250 with
// CHOLMOD and one refinement step ("pardis"). The two files carry a header
// (N1, N2, m, digests of M2 and of the NRM inverse with the animal types) and
// are written whole; a file of another run is recomputed. An impute-only run
// ends after them. The rest of the run (`s5step_solve`, `hybrid_solve.cpp`)
// assembles the breeding-value equations with the steps of `lnk_assemble`
// (structure in pass 1, `lnk_compact` in `s1step_2ndpass`, values in pass
// 3): the relationship part of the marker/animal effect and of a "separ"
// polygenic effect goes to `s5_peds_part` (hooked into `llbuild.cpp`), which
// adds A^11 alone ("addin", pairs of non-genotyped animals) or nothing
// ("separ"); the polygenic A-inverse of "separ" is kept by rows for the
// products. `s5step_m2xrhs` moves the genotyped rows out of the store into
// `mems` (blocks 13, its transpose 31 and 33, compressed rows from 1; a
// coefficient with a non-genotyped animal stops) and forms the marker
// right-hand side (I x M2') r3. Explicit genetic groups
// (`hybrid_groups.cpp`): the passes are `build_s5mme` (llbuild.cpp), whose
// data part puts the coefficients of a group equation with the equations
// below the groups into `geneticgroups.ll91`/`qq91` (`s5_q91_add`; none
// from the records of genotyped animals with `mems.no_ghg22`), the group
// block into `geneticgroups.ghg` (`s1_add`, the single-step adders), and
// `add991` leaves Q91 in the stored rows (at most 2 % filled), in the
// separate lists (with or without the second copy, `q91secnd`) or dense
// (above 80 %); `s5_groups_finish` keeps the block's diagonal in
// `singlestep.zdia3`/`zdia3c` and empties the zeroed equations there too;
// `s5_run_groups` views them as a `hybrid_groups_t`. The product
// `s5mult_zhz_t` takes the equations as a `hybrid_eqs_t` of views and puts
// K x together block by block: one parallel pass over rows 1..k (the
// stored rows, A^11 and block 33 held with both triangles by `bind()`,
// Z31, A^12, by `row_dot` of `common/sparse_rows.h`), and the kernels of
// `hybkernels.cpp` on fixed tiles with BLAS in one thread each: M2 and M2'
// in one pass over a copy of M2 by rows (`m2_fused`, when block 33 keeps
// within its tiles; otherwise `m2_times` and `m2t_times_add`), M4 in
// panels (`symm_lower_tiled`); its group terms `s5_group_terms` (the group
// block by `dense_block_product`, Q91 by dgemv above 85 % (`q91lim0`),
// column by column below, by `csr_mult` and `vec::axpyi` from the lists)
// take the product's which.
// The product's indicator modes (which 1, 2, 3) serve the deflation: 1
// and 2 skip the blocks where the vector is zero, 3 (a chunk of markers,
// `s5mult_chunk`, `hybrid_defl.cpp`) replaces M2, M1' A^11 M1 and the
// covariance inverses by their sums over the chunk.
// With the polygenic effect of the genotyped animals alone ("a22only",
// `hybrid_poly.cpp`) the polygenic equations run animal within
// coefficient, the product adds the prior of p (Sigma_p^-1 x A22^-1 from
// "A22Inv.dat") and the prior of the non-genotyped animals given u2 = M2 a
// + p (`s5_a22only_product`: A^12 p, A^21 u1 and A^21 (A^11)^-1 A^12 (M2 a
// + p) in the polygenic rows, the same of p in the marker rows through
// M2'), its diagonal enters the preconditioner; an "ADDIN" polygenic
// inverse with it, "how_a22inv" "a22+thet" and "how_theta" other than
// "incore" stop with lines in the log. In principal components
// (`s5_pc_scale`) no covariance factor enters a relationship term and the
// marker prior is mems.omega I.
// `s5pcg_precond_xx` inverts every positive diagonal (`s5_diagonal`) and,
// with `mems.ghgblock`, factors the group block (`s5_group_precond`,
// `dense_block_factor` of `denseblock.h`, shared with "--s2step");
// `s5pcg_blox` is PCG from zero but for the group equations, whose block
// is solved alone at the start and in every preconditioning
// (`s5_group_solve`), deflated when given an `s5_deflation_t`
// (`hybrid_defl.cpp`: `s5deflate_prep` resolves the options of `deflated`
// and lays out the subdomains, `set_deflvec` / `s5deflate_layout`: fixed
// effects, the other effects, chunks of group equations, of non-genotyped
// animals and of markers in every coefficient; `deflate_setscs` one
// product a subdomain into CS and SCS = (Z'KZ)^-1; the projection
// `mult_deflpsi` and the correction `trans_deflsol`). Restriction,
// expansion, the coarse matrix, its inverse, the projection and the
// correction are one code with the single-step deflation
// (`solvers/deflation.h`, the subdomain of every equation). `s5step_pcg`
// writes the summary (`write_pcgsummary`, with the deflation rows), the
// end lines (`pcg_end_lines`, shared with the single-step run), a WARNING
// with the relative residual when not converged, the lines appended to
// "DEFL.dat" and "DEFL.tex" (checked appends), "AllSolns.bin" (whole,
// subrecords) and the solution files.
//
// solvers (`solvers/solvers.h`): the iterative BLUP run on the linked-list
// equations of mme (SSOR and block-diagonal PCG, block Gauss-Seidel), its
// coefficient listing and the pair solution files, the single-step run and
// the hybrid marker model; calls output, genomic, likelihood
// (`ggsfct`), ordering (`find_order`, `ssmbfct`), mme, recode and
// covariance.
// penalty and penruns (`penalty/penalty.h`, `penruns/penruns.h`): penalty
// values, gradients and AI terms (called by the likelihood); the series over
// tuning factors, the shrinkage target and the validation run (above
// estimation and output).
//
// solvers: in the hybrid model the "a22only" polygenic effect with its
// A-inverse added in ("ADDIN"), which has no model, is refused with a
// message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/deflated.h"
#include "common/factor.h"
#include "common/logical.h"
#include "common/px_lnklst.h"
#include "common/recfile.h"
#include "common/solveits.h"
#include "common/sparse_rows.h"
#include "common/tvn_array.h"

namespace tvn {

void single_step_iod444();

// ================================================= the iterative BLUP run
// The whole run: refusals, assembly, solve, solution files; never returns.
[[noreturn]] void solvit_mme();
// Its pieces in order (for tests and benchmarks):
// the refusals of options and models the run cannot take;
void solvit_refusals();
// the covariance inverses, the two passes into px_lnklst, "MaxNonZeros",
// the zeroed equations: the compacted store with its values;
void solvit_assemble();
// the listing of the coefficients ("--mmeout"), the solver vectors, the
// block set-up, the solve and its result lines (screen, log); the solutions
// in solutions.solns;
void solvit_solve();
// the equation listing ("--mmeout", ends the run) or the solution and
// residual files, then the normal end.
[[noreturn]] void solvit_outputs();

// Covariance inverses at the starting values, the inverse covariance matrix
// among genetic groups (randasfix.siggg), the design layout, the identity
// renumbering.
void setup_solvit(std::string_view tag = "SOLVIT");
void ggenmatinv();
// The two passes into px_lnklst at the covariance inverses and the
// renumbering orders.ieqnew set up, the zeroed-out equations emptied;
// "MaxNonZeros" written when asked.
void lnk_assemble(bool write_maxnz);
// Its steps, for a store whose passes are pass(false), the structure, and
// pass(true), the values: a fresh store and the structure pass into the
// row lists (their first capacity the estimate less the apart elements the
// passes keep outside the lists, unless the user chose it); the lists
// compacted and the values allocated; the values pass, the right-hand side
// into zrhs and the zeroed-out equations emptied.
using lnk_pass_fn = void (*)(bool values);
void lnk_structure(lnk_pass_fn pass, int64_t apart = 0);
void lnk_compact();
void lnk_values(lnk_pass_fn pass);
// The equations the zeroed-out constraints emptied (after the assembly).
const Vec<logical>& zeroed_equations();
// Equations with a diagonal dia(1..n) that is not positive and that no
// constraint emptied: a negative one stops the run naming it, the zero ones
// are counted and the first named (the solvers give them solution 0).
// Any positive diagonal, however small in the unit of its equation, is an
// equation of the iteration.
void check_diagonals(int32_t n, const double* dia, const Vec<logical>& zeroed, std::string_view tag);

// One pass of the assembly into px_lnklst: lcompr false, the structure pass
// (positions into the row lists, no values); true, the values pass into the
// compacted rows. loffd: off-diagonal elements (false: the diagonals alone,
// values pass only). The right-hand side goes to sparse.xrhs in both.
void build_llmme(bool lcompr, bool loffd);
void llmmm_data_muv(bool lcompr, bool loffd);
void llmmm_data_rreg(bool lcompr, bool loffd);
void llmmm_peds_muv(bool lcompr, bool loffd);
// The same pass into the single-step store (mme's s1add_block): the
// coefficients of one dense block go into that block (values pass only),
// never into the lists; lval the values pass. Explicit genetic groups: the
// coefficients of a group equation with the equations before the groups
// are collected by s5_q91_add and moved into the lists by add991 after the
// data part. Random regression stops.
void build_s1mme(bool lval);
// Element a = A^-1(i, j) for the factor-analytic pair of effects k, k + 1
// (identity covariance among the pair's coefficients).
void lladd_block_fa(int32_t i, int32_t j, int32_t k, double a, bool lcompr, bool loffd);
// Element a = K^-1(i, j) of the inverse covariance matrix among the
// coefficients of B-spline covariable p, times S (flags M).
void lladd_block_cov(int32_t i, int32_t j, int32_t p, double a, const Mat<double>& S, const Mat<logical>& M,
                     bool lcompr, bool loffd);

// "MMECoeffMatrix.dat": the non-zero elements of the stored lower triangle,
// row by row (off-diagonals, then the diagonal), in the equation numbers
// before renumbering; returns the count written.
int64_t write_mme_c(int32_t n, const px_lnklst_t& A);
int64_t write_mme_c(int32_t n);

// The random-effect solution files of the factor-analytic pair variant: the
// two files of each pair side by side, then the unpaired effects.
void write_randsweet();

// ================================================= the block store
// The inverted diagonal blocks, written by the set-up walk and read back in
// the same order by every later walk: a sequential record file, temporary
// (removed when the store goes).
class block_store {
 public:
  explicit block_store(std::string name = "SolvitBlocks.tmp");
  ~block_store();
  block_store(const block_store&) = delete;
  block_store& operator=(const block_store&) = delete;
  // Before every walk: the first starts the file afresh for writing, every
  // later one reads it from its first record.
  void start_writing();
  void rewind();
  // Coupled part of order m: its local positions L(1..m) and its inverse
  // half-stored by rows; the uncoupled flags of a block of n equations; the
  // inverted diagonal of a pair block.
  void put_coupled(int32_t m, const int32_t* L, const double* P);
  void put_flags(const std::vector<bool>& uncoupled);
  void put_pairdiag(int32_t n, const double* D);
  void get_coupled(int32_t& m, std::vector<int32_t>& L, std::vector<double>& P);
  void get_flags(int32_t n, std::vector<bool>& uncoupled);
  void get_pairdiag(int32_t n, std::vector<double>& D);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  RecWriter w_;
  RecReader r_;
  bool written_ = false;
};

// ================================================= the solver kernels
// What a solver works on: the compacted equations A (zhz, zdia, zrhs), the
// controls and vectors s (solveits_t), the solutions x (1..n), the block
// store, the preconditioner scheme (9 characters; "diagonals" reduces every
// ordinary block to its diagonal) and the equations a zeroed-out
// constraint emptied (flagged true; may be null).
struct lnk_solver_t {
  px_lnklst_t& A;
  solveits_t& s;
  Vec<double>& x;
  block_store& blocks;
  std::string how_precond = "imprssor ";
  const Vec<logical>* zeroed = nullptr;
};

// y = A v over the stored lower triangle (both triangles), y(1..n).
void lnk_symv(int32_t n, const px_lnklst_t& A, const double* v, double* y);
// The stopping rule of every iterative solver, free of the unit of the
// equations: the change of the solutions relative to the solutions
// (|conver| < c_lim) or the squared residual relative to the squared
// right-hand side (rel2 < d_lim); either suffices.
bool stop_rule(double conver, double c_lim, double rel2, double d_lim);
// rr / bb; for bb = 0, 0 when rr is 0 too and infinite otherwise.
double relative_square(double rr, double bb);
// ||b - K x|| / ||b|| (0 for b = 0 and x solving it) by one fresh product
// y = K x, summed in one fixed order.
double fresh_residual(int32_t n, const double* b, const double* x,
                      const std::function<void(const double*, double*)>& product);
// A fresh residual more than this many times the solver's bound on its
// relative residual is "far above" it: the solutions did not converge.
inline constexpr double residual_margin = 10.0;
// The end of every iterative solve: the solver, its iterates and the fresh
// residual s.relres into solutions (the head of "FixSolutions.out") and on
// screen and log; a WARNING naming the solver, the iterates and the
// residual when it stopped at its limit (s.converged false) or its
// residual is far above bound, its relative-residual criterion, and then
// the run ends with exit status 2. True when converged.
bool report_solution(std::string_view solver, const solveits_t& s, int32_t iterates, double bound);
// The convergence test of every conjugate-gradient solver after the update
// of iterate k with step alpha along d (x the updated solutions, rel2 the
// squared residual of x relative to the squared right-hand side, as the
// solver holds it): devsq = d'd, solsq = x'x, conver = alpha
// sqrt(devsq/solsq) into s, the progress line every s.prniter iterates;
// true when the stopping rule holds for conver against s.c_conver and
// rel2 against s.d_conver.
bool check_pcgconv(int32_t k, double alpha, const double* d, const double* x, int32_t n, solveits_t& s,
                   double rel2);
// Its progress line for iterate k: the step length s.alpha and the figures
// of s, wall the seconds since the start of the run.
std::string pcg_line(int32_t k, const solveits_t& s, double wall);

// The iterates of preconditioned conjugate gradients from the solutions x
// (1..n) for the right-hand side b: r = s.adjold, z = s.adj2, d = s.prev.
// product(v, y): y = A v; precondition(): adj2 = M^-1 adjold; start (may be
// empty): after the starting residual; project (may be empty): v = P v of
// every product and recomputed residual. A zero residual ends the
// iteration as converged; a step with d'Ad <= 0 stops the run naming the
// solver and the iterate.
struct pcg_ops_t {
  std::function<void(const double*, double*)> product;
  std::function<void()> precondition;
  std::function<void()> start;
  std::function<void(double*)> project;
  const char* name = "PCG";
};
void pcg_iterate(int32_t n, const double* b, double* x, solveits_t& s, const pcg_ops_t& ops);
// PCG with the block-diagonal preconditioner (the blocks set up by
// diablox(1) first), from the solutions in x.
void precongrad(int32_t n, lnk_solver_t& w);
// The inverted diagonal of a block of order 1, equation i: 0 with the
// screen line "zero diag ?" for a zero one.
void order1_block(int32_t i, const px_lnklst_t& A, solveits_t& s);
// In-place generalised inverse of the half-stored block P of order m
// (upper triangle by rows) free of the units of its equations: taken of
// D^-1/2 P D^-1/2, D its diagonal (1 where it is not positive), with the
// tolerance numbers.zero on its pivots (djvxhf) or, given eig (m values),
// on its eigenvalues (ginverse, into eig); its elements below drop in size
// (in those units) set to 0; then scaled back. Returns the rank; logdet,
// when given, receives the log determinant of the pivots or eigenvalues
// kept, in the units of P.
int32_t block_inverse(double* P, int32_t m, double drop, double* eig = nullptr, double* logdet = nullptr);
// The diagonal of the half-stored P (order m), 1 where it is not positive.
std::vector<double> half_scales(const double* P, int32_t m);
// The start line of the single-step iterations (screen and log).
void s1pcg_start_line();
// PCG with the SSOR preconditioner on the symmetrically scaled equations,
// from zero solutions; leaves zhz and zrhs scaled and the scaling in
// s.diainv.
void s0pcg_ssor(int32_t n, lnk_solver_t& w);
// Block Gauss-Seidel with over-relaxation (the blocks set up first, with
// s.blklim allocated).
void gausseidel(int32_t n, lnk_solver_t& w);
// A solver stopped at a step whose d'Ad is not positive: the iterate and
// the value named.
[[noreturn]] void not_positive_definite(const char* solver, int32_t iter, double dad);

// The walk of all diagonal blocks in equation order: mode 1 sets them up
// (diag_block), mode 2 applies their inverses (adj2 = M^-1 adjold over each
// block). s.ncall counts the blocks.
void diablox(int32_t mode, double x, lnk_solver_t& w);
// The walks of the covariable, fixed-effect and random-effect blocks, with
// the running equation ieq: mode 1 set-up, 2 product, 3 Gauss-Seidel step
// with relaxation factor x.
void mult_covblocks(int32_t& ieq, int32_t mode, double x, lnk_solver_t& w);
void mult_fixeff(int32_t& ieq, int32_t mode, double x, lnk_solver_t& w);
void mult_raneff(int32_t& ieq, int32_t mode, double x, lnk_solver_t& w);

// One block of n equations after ieq (ieq advanced past it): set up, apply
// its inverse to adjold (into adj2), one Gauss-Seidel step; the pair forms
// of the factor-analytic variant.
void diag_block(int32_t& ieq, int32_t n, bool diagonals_only, lnk_solver_t& w);
void mult_block(int32_t& ieq, int32_t n, lnk_solver_t& w);
void solve_block(int32_t& ieq, int32_t n, double relax, bool pair, lnk_solver_t& w);
void diag_block_fa(int32_t& ieq, int32_t n, lnk_solver_t& w);
void mult_block_fa(int32_t& ieq, int32_t n, lnk_solver_t& w);

// ================================================= the single-step run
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
s1_permutation_t s1_permutation(const Vec<int32_t>& itvec, int32_t na, int32_t q, bool principal, bool phantoms);

// A dense block of the single-step equations: equations first+1 ..
// first+order, its coefficients in the upper triangle of a (order x order,
// column-major).
// Once a preconditioner holds its factor or inverse in the lower triangle
// and diagonal, coef_diag (order values) keeps the coefficient diagonal and
// prec_diag the preconditioner's: the product swaps them in and out.
struct s1_dense_t {
  int32_t first = 0, order = 0;
  double* a = nullptr;
  const double* coef_diag = nullptr;
  const double* prec_diag = nullptr;
};
// The equations of a single-step solve: the sparse part A (strict lower
// triangle by rows, the diagonals outside the dense blocks, the right-hand
// side) and the dense blocks in equation order.
struct s1_store_t {
  px_lnklst_t& A;
  std::vector<s1_dense_t> blocks;
};
// The dense blocks of the run: the sub-blocks of singlestep.zhzddd and the
// group block geneticgroups.ghg.
s1_store_t s1_run_store();
// The block of every equation (index into S.blocks, -1 none), e = 1..n at [e].
std::vector<int32_t> s1_owners(int32_t n, const s1_store_t& S);
// Moves every coefficient of A within one dense block into it (the
// diagonal too, zdia left 0), compacting the rows of A in place: the three
// stores of equations built whole (the run's passes place them directly).
void s1_split(int32_t n, s1_store_t& S);
// The diagonal of every equation (1..n into d[0..n-1]).
void s1_diagonal(int32_t n, const s1_store_t& S, double* d);
// y = C x, C the coefficient matrix of the three stores; the same bits for
// any thread count.
void s1mult_zhz(int32_t n, const s1_store_t& S, const double* x, double* y);
// PCG with the SSOR preconditioner on the symmetrically scaled equations
// (Eisenstat's trick, forward and backward sweeps over the sparse rows and
// the dense triangles), from zero solutions; leaves the stores scaled and
// the scaling in s.diainv. The solutions in x(1..n).
void s1pcg_ssor(int32_t n, s1_store_t& S, solveits_t& s, Vec<double>& x);
// The summary lines before ("pre") and after ("aft") the solve; t0 the
// clock count at the start of the iterations, wall0 at the start of the
// scaling.
// The end-of-iterations lines from errl line k on, headed by tag (" S1STEP: "):
// CPU and wall seconds, minutes, and hours past an hour; the next free line.
int pcg_end_lines(int k, std::string_view tag, double cpu, double wall);
void s1pcg_summary(std::string_view mode, int32_t n, int64_t t0 = 0, int64_t wall0 = 0);

// ================================================= single-step BLUP by iteration on data
// A run of "--s2step": single-step BLUP without the coefficient matrix,
// every product recomputed from the recoded data in memory, the pedigree
// and the dense block of the genotyped animals (G^-1 - A22^-1 from the
// add-on file of the H-inverse, or with trait-specific lambda one block
// (G22 + lambda_k A22)^-1 per canonical trait); PCG with a block-diagonal
// preconditioner; never returns. Its pieces in order (tests, benchmarks):
// the settings check (files first, then the options and the covariance
// structures), the thread count and the fixed option fields, the set-ups
// up to the right-hand side and the stored diagonal pieces;
void check_settings444();
void s2step_options();
void s2step_prepare();
// The thread count: a request of 0 or less takes the start-up count less
// 2; at least 1; a larger request as it is.
int32_t s2step_threads(int32_t request, int32_t startup);
// The animal-effect equations kkstart + ne(a-1) + k of animals a = 1..nanim
// of types itvec: genotyped animals (type not 1) first in pedigree order,
// then the others; iangeno(a) the running number of a genotyped animal
// (else 0), jangeno(g) its animal.
void s2step_map(const Vec<int32_t>& itvec, int32_t nanim, int32_t kkstart, int32_t ne, Vec<int32_t>& ieqnew,
                Vec<int32_t>& iangeno, Vec<int32_t>& jangeno);
// The covariance inverses, the map above, the subject work arrays.
void s2step_setup2();
// parallels.n1, n2 from the subject block; singlestep.h22add (both
// triangles) from the add-on file.
void set_parallels();
void s2step_setup3();
// Trait-specific lambda: "VarGenRPG.dat", the three dense files, the
// canonical transformation and the blocks.
void build_superh1();
void get_covgenrpg(int32_t n);
void read_grmmod(int32_t n, std::string_view which);
void build_superg();
// eig (ascending) and T = V' L^-1 of P^-1 G, P = L L' (all n x n, full).
void calc_candec(int32_t n, double* eig, const double* G, const double* P, double* T);
void lapack_eigen2(int32_t n, double abstol, double* w, double* A, double* Z);
// The data pass (right-hand side, the data-part diagonal, XHX, GHG, the
// NRM-inverse diagonals) and the relationship part of the diagonal.
void s2step_incore1(int32_t& neq);
void s2step_incore2(int32_t& neq);
// The solve, the final report, the solution files, the option summary.
void s2step_pcg(int32_t neq);
void s2step_solve(int32_t neq);
void get_s2precond(int32_t neq);
void do_s2precond(int32_t neq, const double* r, double* z);
// ||b - W x|| / ||b|| of the solutions in solutions.solns.
double s2step_residual(int32_t neq);
void s2_writeopts(int32_t neq);

// y = W x (x, y: n elements, equation e at [e-1]); the same bits for any
// thread count.
void s2mult_zhz(int32_t n, const double* x, double* y);
// Its data part alone, added into y.
void s2_data_product(int32_t n, const double* x, double* y);
// Forgets the pedigrees and work areas the products keep (a new run).
void s2step_product_reset();
// Clock counts of the parts of the products since the solve began.
struct s2_split_t {
  int64_t data = 0, colleau = 0, genomic = 0, products = 0;
};
s2_split_t& s2_split();

// A pedigree of animals 1..n (parents before progeny; entry 0 unused):
// sire, dam (0 unknown) and dinv, the inverse Mendelian-sampling variance.
struct s2_pedigree_t {
  int32_t n = 0;
  std::vector<int32_t> sire, dam;
  std::vector<double> dinv;
};
// y += (S (x) A^-1) x over the animals of p, A^-1 = (I - P)' D^-1 (I - P):
// coefficient t of animal i at equation eqs[(i-1) nfit + t-1] (x, y indexed
// by equation - 1); S of order nfit (leading dimension lds, lower
// triangle), the identity when identity.
void s2_colleau(const s2_pedigree_t& p, int32_t nfit, const double* S, int32_t lds, bool identity,
                const int32_t* eqs, const double* x, double* y);
// y += S X H (identity: X H): X, y nfit x ng (column g genotyped animal
// g), H ng x ng full.
void s2_h22(int32_t nfit, int32_t ng, const double* S, int32_t lds, bool identity, const double* H, const double* x,
            double* y);
// y += T' [row k of (T X) (G22 + lambda_k A22)^-1]_k - S X A22^-1, the
// slices ng x ng one after the other.
void s2_h22_canonical(int32_t nq, int32_t ng, const double* S, int32_t lds, const double* T, const double* A22inv,
                      const double* slices, const double* x, double* y);

// ================================================= single-step block PCG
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

// ================================================= the hybrid marker model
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

// ---- kernels of the hybrid product (hybkernels.cpp); tiles of a size set
// by the matrix alone, partial sums added in tile order: the results do not
// depend on the thread count
// b (cols x rows, ldb) = a' for a (rows x cols, lda), in blocks.
void transpose_tiled(int64_t rows, int64_t cols, const double* a, int64_t lda, double* b, int64_t ldb);
// A symmetric matrix held as one triangle, in rows with both triangles
// (one-based compressed rows, columns ascending): its product is a general
// one (csr_mult), each row one pass. The values are those at construction.
struct sym_rows_t {
  int32_t n = 0;
  std::vector<int64_t> start;
  std::vector<int32_t> col;
  std::vector<double> val;
  sym_rows_t() = default;
  explicit sym_rows_t(const csr_view& tri);  // tri: lower triangle, with or without the diagonal
  csr_view view() const { return {n, n, start.data(), col.data(), val.data()}; }
};
// Y (m x q, ldy) += A X for the symmetric A (m x m, lda) of which the lower
// triangle is read; panels of columns, their partial sums in work.
void symm_lower_tiled(int64_t m, int64_t q, const double* a, int64_t lda, const double* x, int64_t ldx, double* y,
                      int64_t ldy, std::vector<double>& work);
// U (n2 x q, ld n2) = M2 X (X m x q, ld m) in tiles of rows of M2; Y (m x
// q, ld m) += M2' R (R n2 x q) in tiles of columns; M2 n2 x m column-major.
void m2_times(int64_t n2, int64_t m, int64_t q, const double* m2, const double* x, double* u);
void m2t_times_add(int64_t n2, int64_t m, int64_t q, const double* m2, const double* r, double* y);
// Both products in one pass over M2 held by rows (m2t = M2', m x n2) in
// tiles of `tile` rows: for each tile U = M2 X on its rows, rows(i0, i1)
// sets R on rows i0..i1-1 (it may read U on those rows only), and Y += M2'
// R over the tile, into one of at most 32 partial sums (work) added in
// order at the end. The tile of m2_fused_tile(m) fits a core's cache.
int32_t m2_fused_tile(int32_t m);
void m2_fused(int64_t n2, int64_t m, int64_t q, const double* m2t, int64_t tile, const double* x, double* u,
              double* r, const std::function<void(int64_t, int64_t)>& rows, double* y, std::vector<double>& work);

// ---- the equations of the hybrid model and their solution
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
bool s5_group_eq(int32_t w);
void s5_q91_add(int32_t c, int32_t w, bool values, double v);
// The block of the group equations (geneticgroups.nghg1 .. nghg2) by the
// equations before them, collected densely by s5_q91_add for add991: the
// structure pass allocates ll91, the values pass qq91. The hybrid and the
// single-step assembly share it.
void q91_start(bool values);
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

// The blocks of the NRM inverse of effect ieff (pedigree iped) by animal
// type into mems: A^12 (kfirst, kvcol, zhza12; rows the non-genotyped
// running numbers), A^21 (kfirst2, kvcol2, zhza21), for "a22only" A22^-1
// from "A22Inv.dat" (kfirst3, kvcol3, zhza22; lower triangle), and, unless
// skip11 with "addin", A^11: its lower triangle by rows in linked_list
// (ifirst, ivcol, zhz; the diagonal last in each row), or for "choles"
// with mems.mam11_done false its Cholesky factor (hybrid_a11_factor()).
void split_nrm(int32_t ieff, int32_t iped, bool skip11);
void get_a12(int32_t ieff, int32_t iped, int32_t nanim);
void get_a21(int32_t ieff, int32_t iped, int32_t nanim);
void get_a222();

// A sparse Cholesky factor P A P' = L L' of A^11 in compressed factor
// storage (f.dia the diagonal of L, f.xspars its off-diagonals); perm:
// position -> row, invp: row -> position.
struct a11_factor_t {
  int32_t n = 0;
  factor_t f;
  Vec<int32_t> perm, invp;
  int64_t nrczhz = 0;  // stored elements of the pattern (the diagonal included)
  int64_t nofsub = 0;  // subscripts counted by the ordering
};
// The factor of the "choles" imputation made by split_nrm.
a11_factor_t& hybrid_a11_factor();
// Factorises the matrix whose lower triangle (columns <= row, ascending)
// low holds, ordered by AMD. An element without a place in the pattern, a
// pivot below tol and a factor beyond memory stop the run.
void chol_a11(const csr_view& low, double tol, a11_factor_t& c);

// The matrices of an imputation: A^11 (n1 x n1, lower triangle by rows, the
// diagonal last in each row), A^12 (n1 x n2), A^21 = (A^12)' (n2 x n1) and
// M2 (n2 x m, column-major, leading dimension n2).
// block: the right-hand sides per CHOLMOD solve of "pardis".
struct impute_blocks_t {
  csr_view a11, a12, a21;
  const double* m2 = nullptr;
  int32_t n1 = 0, n2 = 0, m = 0;
  int32_t block = 250;
};
// The work of an imputation: column solves, iterations of the iterative
// methods, the solves that did not converge within 1000 iterations with
// the largest relative residual |b - A^11 x| / |b| among them, and the
// seconds in the solves and in the dense products with M2'.
// "pardis" adds the widths of its blocks of markers and CHOLMOD's memory
// (peak, in use after the factorisation).
struct impute_stats_t {
  int64_t solves = 0, iterations = 0;
  int32_t nonconverged = 0;
  double worst = 0.0;
  double t_solve = 0.0, t_dense = 0.0;
  std::vector<int32_t> widths;
  int64_t peak_bytes = 0, inuse_bytes = 0;
};
// The imputation by method ("choles", "pardis", "imppcg", "imppcs"): the
// lower triangle of xmm4 (m x m) = M1' A^11 M1 with M1 = -(A^11)^-1 A^12
// M2, and with xmm33 given, xmm33 (n2 x n2) = A^21 (A^11)^-1 A^12 in full.
// "choles" solves with the factor fac; c_conver, d_conver are the limits
// of the iterative methods. A zero right-hand side has the solution 0.
void impute_products(std::string_view method, const impute_blocks_t& B, const a11_factor_t* fac, double c_conver,
                     double d_conver, Mat<double>& xmm4, Mat<double>* xmm33, impute_stats_t& st);
// The iterative column solves: x = (A^11)^-1 b with the diagonal
// preconditioner dinv (1/a_ii), and x = -(A^11)^-1 b on As = S A^11 S
// (unit diagonal, lower triangle as a11) with s the diagonal of S (b
// destroyed). Return the iterations; converged tells whether the limits
// were met within 1000.
int32_t pcg_diag_a11(const csr_view& a11, const double* dinv, const double* b, double* x, double c_conver,
                     double d_conver, bool& converged);
int32_t pcg_ssor_a11(const csr_view& as, const double* s, double* b, double* x, double c_conver, double d_conver,
                     bool& converged);
// The diagonal check of M1' A^11 M1: every diagonal finite and not below
// -1e-8 times the largest; what names the source in the stop.
void check_xmm4_diagonal(const Mat<double>& xmm4, int32_t m, std::string_view what);

// The imputation of the run: "M1A11M1imputed.BIN" (and for "a22only"
// "A21A11A12imput.BIN") read when their headers match the run's N1, N2, m,
// marker matrix and NRM inverse, else computed by impute_m11 and written;
// the blocks of the NRM inverse left split for the equations.
void s5step_markers_tx();
void impute_m11();
// The four methods of impute_m11 on the run's matrices (mems, linked_list,
// the factor of split_nrm): M1' A^11 M1 into mems.xmm4 and, for "a22only",
// A^21 (A^11)^-1 A^12 into mems.xmm33; "pardis" (CHOLMOD in the place of
// the platform solver) also reports CHOLMOD's memory.
void impute_chol2(impute_stats_t& st);
void impute_pcg_diag(impute_stats_t& st);
void impute_pcg_ssor_priv(impute_stats_t& st);
void chol_a11_pardiso(int32_t krand, int32_t irano, impute_stats_t& st);
// The header of the imputation files: N1, N2, m and the digests of M2 and of
// the NRM inverse with the animal types.
struct impute_header_t {
  int32_t n1 = 0, n2 = 0, m = 0;
  uint64_t m2_digest = 0, nrm_digest = 0;
  bool operator==(const impute_header_t&) const = default;
};
impute_header_t impute_header_of_run(int32_t ieff);
// Writes the lower triangle of x (order n, column j from the diagonal down
// in record j + 1) after the header, whole (renamed when complete); reads
// it back: false, nothing read, when the file is missing or its header
// differs; a damaged file or a bad record stops.
void write_impute_file(const std::string& name, const impute_header_t& h, const Mat<double>& x, int32_t n);
bool read_impute_file(const std::string& name, const impute_header_t& h, Mat<double>& x, int32_t n);

}  // namespace tvn
