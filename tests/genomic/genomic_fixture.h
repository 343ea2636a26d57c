// Genotyped animals for the genomic tests: a pedigree list of identities and
// animal types in an H-inverse run, marker-count files in the three forms,
// and the marker matrix and dense genotyped-block matrices as Dense.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/hhinverse.h"
#include "common/mems.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "genomic/genomic.h"
#include "relinv/relinv.h"
#include "support/dense.h"
#include "support/tvn_test.h"

namespace tvn::test {

// Allele counts: one row per animal, one column per marker.
using Counts = std::vector<std::vector<double>>;

inline Counts random_counts(int n, int p, unsigned seed) {
  std::mt19937 rng(seed);
  Counts c(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(p)));
  for (auto& row : c)
    for (auto& x : row) x = std::uniform_int_distribution<int>(0, 2)(rng);
  return c;
}

// Marker-count files of records (id, counts).
struct MarkerRecord {
  int32_t id;
  std::vector<double> counts;
};

inline void write_marker_text(const std::string& name, const std::vector<MarkerRecord>& recs) {
  std::string s;
  for (const auto& r : recs) {
    s += std::to_string(r.id);
    for (double x : r.counts) s += " " + std::to_string(static_cast<int>(x));
    s += "\n";
  }
  write_file(name, s);
}

inline void write_marker_bi1(const std::string& name, const std::vector<MarkerRecord>& recs) {
  RecWriter w(name);
  for (const auto& r : recs) {
    std::vector<char> b(4 + r.counts.size());
    std::memcpy(b.data(), &r.id, 4);
    for (size_t j = 0; j < r.counts.size(); ++j) b[4 + j] = static_cast<char>(static_cast<int8_t>(r.counts[j]));
    w.write(b.data(), b.size());
  }
  w.close();
}

inline void write_marker_br4(const std::string& name, const std::vector<MarkerRecord>& recs) {
  RecWriter w(name);
  for (const auto& r : recs) w.put(r.id, std::vector<float>(r.counts.begin(), r.counts.end()));
  w.close();
}

class GenomicTest : public TvnTest {
 protected:
  // The pedigree list of an H-inverse run: identities (ascending) and
  // animal types; counted and numbered as the run does.
  void animals(const std::vector<int32_t>& ids, const std::vector<int32_t>& types) {
    options.hinvonly = true;
    const int32_t n = static_cast<int32_t>(ids.size());
    numbers.nanim = n;
    pedigreelist.idvec.alloc(n);
    singlestep.itvec.alloc(n);
    for (int32_t i = 1; i <= n; ++i) {
      pedigreelist.idvec(i) = ids[static_cast<size_t>(i - 1)];
      singlestep.itvec(i) = types[static_cast<size_t>(i - 1)];
    }
    count_genos();
    numbers.nanim = n;  // count_genos counts types 1, 2, 3 and 9 only
    renumber_genos(0);
  }
  // n genotyped animals with identities 101, 102, ...
  void genotyped(int n) { animals(ids_from(101, n), std::vector<int32_t>(static_cast<size_t>(n), 2)); }
  static std::vector<int32_t> ids_from(int32_t first, int n) {
    std::vector<int32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(first + i);
    return v;
  }
  // mems.xmm2 holding the counts (rows in order).
  static void set_markers(const Counts& c) {
    const int n = static_cast<int>(c.size()), p = n ? static_cast<int>(c[0].size()) : 0;
    mems.nsnp = mems.msnp = p;
    mems.xmm2.alloc(n, p);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= p; ++j) mems.xmm2(i, j) = c[static_cast<size_t>(i - 1)][static_cast<size_t>(j - 1)];
  }
  static Dense dense(const Mat<double>& m) {
    return Dense::from_colmajor(m.data(), static_cast<int>(m.extent(1)), static_cast<int>(m.extent(2)),
                                static_cast<int>(m.extent(1)));
  }
  static Dense dense(const Counts& c) {
    return Dense::of(static_cast<int>(c.size()), static_cast<int>(c[0].size()),
                     [&](int i, int j) { return c[static_cast<size_t>(i - 1)][static_cast<size_t>(j - 1)]; });
  }
  static void set_matrix(Mat<double>& m, const Dense& d) {
    m.clear();
    m.alloc(d.rows(), d.cols());
    for (int j = 1; j <= d.cols(); ++j)
      for (int i = 1; i <= d.rows(); ++i) m(i, j) = d(i, j);
  }
};

}  // namespace tvn::test
