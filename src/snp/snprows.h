// The rows of the SNP equations of the SNP-by-SNP analysis: accumulated
// from the data with the current SNP's allele counts into
// snp_analyses.xdense and the SNP part of the right-hand side, and turned
// into rows of the Cholesky factor by forward elimination against the
// factor L11 of the base equations, which nothing here changes.
#pragma once

#include <cstdint>
#include <vector>

#include "common/ddvecs.h"
#include "common/factor.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/snp_analyses.h"
#include "common/sparse.h"
#include "common/tvn_array.h"

namespace tvn {

// One SNP equation: SNP covariable q (1..nqtl), trait t, power c of the
// counts, its position p in the covariable block and its equation number
// G in the order of the analysis (nsrow1 < G <= nsrow2).
struct snp_equation_t {
  int32_t q = 0, t = 0, c = 0, p = 0, g = 0;
};

// Where the SNP covariables go in the covariable values of a record:
// first(t, q) the position of the first power of SNP covariable q among
// the values of a record of trait t (0: not fitted for t), npow(t, q) its
// powers 1..npow.
struct snp_layout_t {
  std::vector<snp_equation_t> eqs;  // the mskip SNP equations in equation order
  Mat<int32_t> first, npow;
};

// The SNP equations of the ordering and the layout of the record values;
// a model the layout cannot serve (a covariable that is not polynomial, a
// nested SNP covariable, a SNP equation without its place after the base
// equations) stops the run.
snp_layout_t snp_layout(const snp_analyses_t& s);

// The leading block L11 of the base factor: compressed (f) or the lower
// triangle of a dense factor (dense, leading dimension ld), order n.
struct l11_t {
  const factor_t* f = nullptr;
  const double* dense = nullptr;
  int64_t ld = 0;
  int32_t n = 0;
};
// x(1..n) := L11^-1 x, zero entries skipped. check: a pivot below tol met
// by a non-zero entry stops the run (the forward solve of the base
// right-hand side).
void forward_l11(const l11_t& l, double* x, bool check = false, double tol = 0.0);

// What the records of each subject add to the SNP rows when every SNP
// covariable value is 1, by SNP equation: the rows are linear in the values
// of the SNP covariables, which are the powers of the subject's centred
// count on all its records (times a record's design weight). With it the
// rows of a SNP are the sums over the subjects of these terms times the
// powers of their counts, without a pass over the data.
struct snp_kernel_t {
  // row > 0: xdense(row, G_k) += f_k v; row 0: xrhs(G_k) += f_k v; row < 0:
  // xdense(G_j, G_k) += f_k f_j v with j = -row - 1 >= k; f_k the power of
  // the count of SNP equation k (0-based in snp_layout_t::eqs)
  struct term_t {
    int32_t row = 0, k = 0;
    double v = 0.0;
  };
  bool held = false;
  std::vector<int64_t> first;  // (nsubject + 1): terms of subject i at first[i-1] .. first[i]-1
  std::vector<term_t> terms;
};
// The kernel from one pass over the recoded data; not held when it would
// take more than max_bytes (the rows then come from a pass per SNP).
void snp_kernel(snp_kernel_t& kern, const snp_analyses_t& s, const snp_layout_t& lay, sparse_t& sp,
                const randomvars_t& gv, residualvars_t& rv, ddvecs_t& dv, int64_t max_bytes);

// The rows of the current counts: s.xdense and sp.xrhs(nsrow1+1..nsrow2)
// from zero, from the kernel when it is held, else by one pass over the
// recoded data (sp.xhx is scratch).
void build_mmm_part(snp_analyses_t& s, const snp_layout_t& lay, const snp_kernel_t& kern, sparse_t& sp,
                    const randomvars_t& gv, residualvars_t& rv, ddvecs_t& dv);
// The subject pass of build_mmm_part: s.qtlmean, and the SNP covariables
// of every record set from the centred counts before its rows are formed.
void mmm_data_muv_part(snp_analyses_t& s, const snp_layout_t& lay, sparse_t& sp, const randomvars_t& gv,
                       residualvars_t& rv, ddvecs_t& dv);
// Rows 1..nsrow1 of every column of s.xdense become L11^-1 times them.
void complete_cholfact(snp_analyses_t& s, const l11_t& l);

}  // namespace tvn
