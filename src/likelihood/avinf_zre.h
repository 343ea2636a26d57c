// Steps of the relationship products of the alternative average-information
// calculation, for the tests and the callers within the likelihood.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/kinked_list.h"
#include "common/tvn_array.h"

namespace tvn {

// The block zrematrx.zre(1..n, 1..kf, k) of random effect k replaced by K
// times it: K the numerator relationship matrix of the effect's pruned
// pedigree (two sweeps and the Mendelian-sampling diagonal), or the general
// relationship matrix from effect name + ".matrix", else from the factor
// file effect name + ".chlsky" of its supplied inverse (made first when
// missing or made from another inverse).
void multzre_nrm(int32_t k, int32_t n, int32_t kf);
void multzre_grm(int32_t k, int32_t n, int32_t kf);

namespace zre_detail {

// The element lines (two level numbers and a value) of a relationship file
// as (row, column) of the lower triangle; a level outside 1..n stops the run,
// the first line that cannot be read ends the reading. A header line
// starting with '#' is passed over.
void read_elements(const std::string& file, int32_t n, const std::function<void(int32_t, int32_t, double)>& put);
// The counting pass: elements of at least numbers.zzero in magnitude; with
// fix_mode, zrematrx.chlsky_mode and nnhh are set and reported.
int64_t count_pass(const std::string& file, int32_t n, bool fix_mode);
void read_dense(const std::string& file, int32_t n, Mat<double>& hh);
void read_sparse(const std::string& file, int32_t n, int64_t capacity, kinked_list_t& kl);
// Writes the lower triangle of hh (non-zero elements, column by column)
// with the header line, under a temporary name renamed into place.
int64_t write_chlsky(const std::string& file, int32_t n, const Mat<double>& hh, const std::string& header);
std::string chlsky_header(const std::string& effect, int32_t n, const std::string& fp);
std::string chlsky_fingerprint(const std::string& file);
// Fingerprint of the supplied inverse of effect k (order n).
std::string inverse_fingerprint(int32_t k, int32_t n);

}  // namespace zre_detail

}  // namespace tvn
