// Inverse of the numerator relationship matrix.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct nnrminverse_t {
  int32_t maxgen = 25;  // generations of Tier's algorithm (at most 30)
  int32_t mglen = 33554456;  // 2^maxgen + 24
  // --- relationship inverses (added with the relationship-inverse builders)
  Mat<double> inbreed;       // (animal, pedigree) inbreeding coefficients
  Vec<logical> inbrset;      // (pedigree) coefficients computed in this run
  // what "inbreed.bin" must carry to fit this run: the fingerprint of the
  // coefficients of all pedigrees (0: not taken yet), and per pedigree the
  // covariance code of its first effect before sex-linked ones are relabelled
  uint64_t inbrfp = 0;
  Vec<std::string> inbrcode;
  Vec<double> nrmdiag;       // d_i during the inbreeding step, 1/d_i after the build
  int32_t nnrm = 0;          // elements of the current inverse
  int64_t generation = 0;    // raised whenever the inverses are built anew
  double detl = 0;           // log determinant of the current relationship matrix
  // in-core copies, matrix k in the second index
  Mat<int32_t> cor_ifirst;   // (nanmax+1, npeds) row pointers
  Mat<int32_t> cor_ivcol;    // (nzmax, npeds) columns
  Mat<double> cor_zhz;       // (nzmax, npeds) values
  Mat<double> cor_nrmdia;    // (nanmax, npeds) diagonal vector
  Vec<logical> read_cornrm;  // (npeds) copy loaded from its file
  // --- end relationship inverses
};

extern nnrminverse_t nnrminverse;

}  // namespace tvn
