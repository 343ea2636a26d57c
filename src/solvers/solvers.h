// The shared kernels and stores of the iterative solvers.
//
// The runs that solve the mixed model equations by iteration (iterative
// BLUP, single-step, the hybrid marker model) build them here into the
// linked-list store px_lnklst (common/px_lnklst.h) and solve them with the
// kernels here: conjugate gradients with the SSOR, diagonal or
// block-diagonal preconditioner, block Gauss-Seidel, the block store of
// inverted diagonal blocks, and the one stopping rule and end report of
// every solver. Iteration on data (s2step) shares the stopping rule, the
// report and the dense-block operations (solvers/denseblock.h); the
// deflation of the single-step and hybrid runs shares solvers/deflation.h.
// The store of the single-step equations, dense blocks beside the sparse
// rows, and its SSOR solve are in solvers/s1store.h (included here).
//
// Status: a fault in the equations (a negative diagonal, d'Ad <= 0) stops
// the run through stoptavrin naming the solver; a solve that did not
// converge is reported and ends the run with exit status 2 once its files
// are written (report_solution). Every kernel gives the same bits for any
// thread count. Vectors are indexed from 1 (equation e at x(e) or x[e - 1]
// as each declaration says).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logical.h"
#include "common/px_lnklst.h"
#include "common/recfile.h"
#include "common/solveits.h"
#include "common/tvn_array.h"
#include "solvers/s1store.h"

namespace tvn {

// ================================================= building the equations
// Covariance inverses at the starting values, the inverse covariance matrix
// among genetic groups (randasfix.siggg), the design layout, the identity
// renumbering.
void setup_solvit(std::string_view tag = "SOLVIT");
void ggenmatinv();
// The assembly into px_lnklst in three steps, for a store whose passes are
// pass(false), the structure, and pass(true), the values (orders.ieqnew
// and the covariance inverses set up first): a fresh store and the
// structure pass into the row lists (their first capacity the estimate
// less the apart elements the passes keep outside the lists, unless the
// user chose it); the lists compacted and the values allocated; the values
// pass, the right-hand side into zrhs and the zeroed-out equations emptied.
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

// The passes that place the coefficients, shared by every run's builder:
// the data part subject by subject (rreg: random regression; s1: the
// single-step store, whose dense blocks take their pairs; s5: the hybrid
// model's group rows into Q91), and the relationship part of every random
// effect, of which a run may take effects itself: own(k, S, M, lcompr,
// loffd) true means effect k is done.
using lnk_effect_fn = bool (*)(int32_t k, const Mat<double>& S, const Mat<logical>& M, bool lcompr, bool loffd);
void lnk_data_pass(bool rreg, bool lcompr, bool loffd, bool s1, bool s5);
void lnk_peds_pass(bool lcompr, bool loffd, bool s1, lnk_effect_fn own = nullptr);
// The block Q91 of the explicit genetic groups by the equations before
// them, gathered for add991 (mme): whether equation w is a group equation
// (geneticgroups.kghg1 .. kghg2); the coefficient v of group equation w
// with equation c into ll91 (structure pass) or qq91 (values pass).
bool s5_group_eq(int32_t w);
void s5_q91_add(int32_t c, int32_t w, bool values, double v);
// The block itself, for the group equations geneticgroups.nghg1 .. nghg2:
// the structure pass allocates ll91, the values pass qq91. The single-step
// and the hybrid assembly share it.
void q91_start(bool values);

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
// A fresh residual more than this many times the solver's bound on its
// relative residual is "far above" it: the solutions did not converge.
inline constexpr double residual_margin = 10.0;
// The stopping rule of the conjugate-gradient solvers on the residual of
// their recurrence, free of the unit of the equations: the squared
// residual relative to the squared right-hand side below its bound
// (rel2 < d_lim). The recurrence keeps falling past the rounding floor of
// the equations, so the residual alone decides.
bool stop_rule(double rel2, double d_lim);
// The stopping rule on residuals from fresh products (Gauss-Seidel, the
// fresh checks of SSOR PCG), which level off at the rounding floor of the
// equations: one object per solve from zero solutions (a relative
// residual of 1 at iterate 0), given its tests in the order of its
// iterates.
class fresh_rule {
 public:
  // Stop at iterate k with the fresh relative residual rel and the
  // relative change of the solutions conver: rel below the bound
  // sqrt(d_lim) (or 0), or the change below c_lim with rel within
  // residual_margin of the bound and rel no longer falling. While rel
  // falls, however slowly, the iteration goes on.
  bool stop(int32_t k, double rel, double conver, double c_lim, double d_lim);
  // rel at iterate k has stopped falling: it is not below half of the
  // residual at its last halving, although ten times the mean iterates of
  // a halving so far have passed since (a residual that falls slowly, or
  // by turns up and down as over-relaxed Gauss-Seidel does, halves within
  // them). Takes rel as the last halving when it is one.
  bool stalled(int32_t k, double rel);

 private:
  double halved_ = 1.0;  // the residual at the last halving
  int32_t at_ = 0;       // its iterate
};
// rr / bb; for bb = 0, 0 when rr is 0 too and infinite otherwise.
double relative_square(double rr, double bb);
// ||b - K x|| / ||b|| (0 for b = 0 and x solving it) by one fresh product
// y = K x, summed in one fixed order.
double fresh_residual(int32_t n, const double* b, const double* x,
                      const std::function<void(const double*, double*)>& product);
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
// true when rel2 meets the stopping rule against s.d_conver.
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

}  // namespace tvn
