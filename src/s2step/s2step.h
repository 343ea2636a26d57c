// Single-step BLUP by iteration on data ("--s2step").
//
// For single-step evaluations too large to hold the coefficient matrix:
// every product W x is recomputed from the recoded data held in memory,
// the pedigree (A-inverse by its factors, never formed) and the dense
// block of the genotyped animals (G^-1 - A22^-1 from the add-on file of
// the H-inverse run, or with trait-specific lambda one block per canonical
// trait). PCG with a block-diagonal preconditioner; the solution files and
// the option summary. It ends the run (exit status 2 when not converged);
// a setting it cannot take stops before any file is read. Every product
// gives the same bits for any thread count.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/sparse_chol.h"
#include "common/tvn_array.h"

namespace tvn {

// The whole run, from the settings check to the normal end.
void single_step_iod444();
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
// triangles) from the add-on file, or, when the genotyped animals include
// APY core animals (type 3) and the file holds no element between two
// non-core animals, s2_apy_parts() without the dense block.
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
// Delta held in the APY parts, as the add-on file of an H-inverse in an
// APY form kept in parts gives it: the rows of the nc core animals across
// all ng genotyped animals (the core block and the core by non-core block)
// and the diagonal of the non-core animals; no element between two
// non-core animals off the diagonal. nc x ng + ng numbers instead of ng^2.
struct s2_apy_parts_t {
  int32_t ng = 0, nc = 0;
  std::vector<int32_t> core;  // the genotyped running number - 1 of core animal c (0-based)
  std::vector<int32_t> slot;  // ng: c + 1 of a core animal, 0 of the others
  std::vector<double> rows;   // nc x ng: Delta(core c, g) at g nc + c
  std::vector<double> diag;   // ng: Delta(g, g) of a non-core animal, 0 of the core
  // omega not 0: the parts are those of the G-inverse alone and Delta is
  // parts - omega A22^-1, A22^-1 applied by s2_a22inv (the add-on file of
  // an H-inverse that left the A22-inverse to its reader)
  double omega = 0;
  // The parts for the genotyped running numbers g = 1..ng with is_core(g).
  template <class F>
  void shape(int32_t n, F&& is_core) {
    ng = n;
    core.clear();
    slot.assign(static_cast<size_t>(n), 0);
    for (int32_t g = 1; g <= n; ++g)
      if (is_core(g)) {
        core.push_back(g - 1);
        slot[static_cast<size_t>(g - 1)] = static_cast<int32_t>(core.size());
      }
    nc = static_cast<int32_t>(core.size());
    rows.assign(static_cast<size_t>(nc) * n, 0.0);
    diag.assign(static_cast<size_t>(n), 0.0);
  }
  // Delta(g, g) of genotyped running number g (1-based).
  double diagonal(int32_t g) const {
    const int32_t c = slot[static_cast<size_t>(g - 1)];
    return c ? rows[static_cast<size_t>(g - 1) * nc + c - 1] : diag[static_cast<size_t>(g - 1)];
  }
};
// The parts of the run (nc = 0: Delta is the dense singlestep.h22add).
s2_apy_parts_t& s2_apy_parts();

// A22^-1 X = A^22 X - A^21 (A^11)^-1 A^12 X for the genotyped animals of a
// pedigree, without forming A22^-1: two products with A^-1 by the pedigree
// sweeps and a solve with the sparse Cholesky factor of A^11 (the animals
// without genotypes), A^-1 = (I - P)' D^-1 (I - P).
class s2_a22inv {
 public:
  // p: the pedigree; geno: the animal (1..p.n) of genotyped running number
  // g at geno[g-1]. Keeps the genotyped animals and their ancestors, and
  // builds and factorises A^11 of the ancestors without genotypes.
  void setup(const s2_pedigree_t& p, const std::vector<int32_t>& geno);
  // y = A22^-1 x for x, y of q x ng (column g genotyped animal g).
  void apply(int32_t q, const double* x, double* y) const;
  bool ready() const { return n2_ > 0; }
  // The order of A^11.
  int32_t kept() const { return n1_; }

 private:
  s2_pedigree_t ped_;                 // the genotyped animals and their ancestors
  std::vector<int32_t> geno_, pos1_;  // pos1_[a]: place of animal a of ped_ in A^11 (1-based), 0 genotyped
  int32_t n1_ = 0, n2_ = 0;
  sparse_cholesky chol_;
  mutable std::vector<int32_t> eqs_;  // 1..n q: the rows of the products (kept; one thread)
};
// The operator of the run (set up at its first product).
s2_a22inv& s2_a22inv_op();
// y += S X Delta (identity: X Delta) for Delta in APY parts: X, y nfit x
// ng (column g genotyped animal g); two products with the core rows, the
// same bits for any thread count.
void s2_h22_apy(int32_t nfit, const s2_apy_parts_t& P, const double* S, int32_t lds, bool identity, const double* x,
                double* y);
// y += T' [row k of (T X) (G22 + lambda_k A22)^-1]_k - S X A22^-1, the
// slices ng x ng one after the other.
void s2_h22_canonical(int32_t nq, int32_t ng, const double* S, int32_t lds, const double* T, const double* A22inv,
                      const double* slices, const double* x, double* y);

}  // namespace tvn
