// Options of the lambda weights of single-step analyses, and the canonical
// transformation of trait-specific lambda.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct canon_lambda_t {
  bool mvlambda = false;  // trait-specific lambda
  std::string covlambdafile = "VarGenRPG.dat";  // genomic and polygenic covariance matrices
  Mat<double> siggeno;    // (nq, nq) genomic covariance matrix among traits
  Mat<double> sigpoly;    // (nq, nq) polygenic covariance matrix among traits
  std::string g_order = "trtxani";  // genotyped equations: traits within animal
  Mat<int32_t> inewcan;   // (nanim22, nq) place of trait t of genotyped animal g in its block
  Vec<double> ceig;       // (nq) eigenvalues of Sg^-1 Sp, ascending
  Mat<double> qmat;       // (nq, nq) T: T Sg T' = I, T Sp T' = diag(ceig)
};

extern canon_lambda_t canon_lambda;

}  // namespace tvn
