// Equations of fixed effects set to zero (ZEROUT block).
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct mmequations_t {
  int32_t naddzer = 0;            // entries (at most 499)
  Vec<std::string> addzername;    // fixed effect of each entry (20 characters)
  Array<int32_t, 2> iaddzer;      // (2, 499): level code and trait number
  // ---- equation numbering: covariables, fixed effects, random effects, means
  int32_t neq_cov = 0;            // covariable equations
  int32_t neq_fix = 0;            // fixed-effect equations
  int32_t neq_rnd = 0;            // random-effect equations
  Vec<int32_t> neq_mean;          // (nq): equation of the trait's mean; 0 none
  int32_t neqns = 0;              // all equations
  int32_t cv_minus = 0;           // equations ahead of the covariables
  bool original = true;           // covariables, fixed, random effects; false: random effects first
  bool orderfix = false;          // random effects first: fixed effects by decreasing level counts
  int32_t mmfix = 0;              // capacity of ieqzero
  Vec<int32_t> ieqzero;           // (mmfix): constrained fixed-effect equations
  int32_t nzero = 0;              // entries used in ieqzero
  int64_t savenn = 0;             // capacity of the linked-list store typed at the terminal
  int32_t nomit = 0;              // rows appended after the equations (the right-hand side)
};

extern mmequations_t mmequations;

}  // namespace tvn
