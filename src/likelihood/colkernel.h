// Column kernel of the sparse factorisations: raw access to the compressed
// factor storage and the left-looking column step.
//
// A finished column k waits in the list of the row of its next entry not yet
// used (link heads the list of a row and chains its columns; first(k) is the
// position of that entry), so the columns that update column j are found
// without searching. Their updates collect in temp, indexed by row.
#pragma once

#include <cstdint>
#include <vector>

#include "common/factor.h"

namespace tvn::colkernel {

// Columns numbered from 1, positions of xspars from 0.
struct cview {
  const int64_t* cp = nullptr;  // ixvec1
  const int64_t* sp = nullptr;  // ixvec2
  const int32_t* sub = nullptr;
  double* x = nullptr;
  double* dia = nullptr;
  explicit cview(factor_t& f)
      : cp(f.ixvec1.data()), sp(f.ixvec2.data()), sub(f.ixsub.data()), x(f.xspars.data()),
        dia(f.dia.data()) {}
  int64_t start(int32_t c) const { return cp[c - 1] - 1; }
  int64_t stop(int32_t c) const { return cp[c] - 1; }
  int64_t len(int32_t c) const { return cp[c] - cp[c - 1]; }
  // rows of column c, indexed by position - start(c)
  const int32_t* rows(int32_t c) const { return sub + (sp[c - 1] - 1); }
};

struct lists {
  std::vector<int32_t> link;   // (n+1), 0 ends a list
  std::vector<int64_t> first;  // (n+1)
  std::vector<double> temp;    // (n+1), zero between columns

  void alloc(int32_t n) {
    link.assign(static_cast<size_t>(n) + 1, 0);
    first.assign(static_cast<size_t>(n) + 1, 0);
    temp.assign(static_cast<size_t>(n) + 1, 0.0);
  }

  // Puts column k on the list of row r.
  void place(int32_t k, int32_t r) {
    link[k] = link[r];
    link[r] = k;
  }

  // Walks the columns waiting for row j: returns the sum of their squares
  // in row j and adds their later entries times L(j,k) into tmp (indexed by
  // row); each column moves on to its next row by put(k, row).
  template <class Put>
  double pull(const cview& g, int32_t j, double* tmp, Put&& put) {
    double s = 0.0;
    for (int32_t k = link[j]; k != 0;) {
      const int32_t knext = link[k];
      const int64_t p = first[k];
      const double l = g.x[p];
      s += l * l;
      const int64_t end = g.stop(k);
      if (p < end - 1) {
        first[k] = p + 1;
        const int32_t* rk = g.rows(k);
        const int64_t s0 = g.start(k);
        put(k, rk[p + 1 - s0]);
        // by fours: the loop is bound by its instructions
        const int32_t* const r = rk + (p + 1 - s0);
        const double* const v = g.x + (p + 1);
        const int64_t len = end - p - 1;
        int64_t i = 0;
        for (; i + 3 < len; i += 4) {
          tmp[r[i]] += v[i] * l;
          tmp[r[i + 1]] += v[i + 1] * l;
          tmp[r[i + 2]] += v[i + 2] * l;
          tmp[r[i + 3]] += v[i + 3] * l;
        }
        for (; i < len; ++i) tmp[r[i]] += v[i] * l;
      }
      k = knext;
    }
    return s;
  }
  double pull(const cview& g, int32_t j) {
    return pull(g, j, temp.data(), [this](int32_t k, int32_t r) { place(k, r); });
  }

  // Finishes column j with the reciprocal c of its pivot root: entries
  // (value - tmp) * c, tmp cleared, j put on the row of its first entry.
  template <class Put>
  void finish(const cview& g, int32_t j, double c, double* tmp, Put&& put) {
    const int64_t p0 = g.start(j), p1 = g.stop(j);
    if (p1 == p0) return;
    const int32_t* rj = g.rows(j);
    first[j] = p0;
    put(j, rj[0]);
    for (int64_t q = p0; q < p1; ++q) {
      const int32_t i = rj[q - p0];
      g.x[q] = (g.x[q] - tmp[i]) * c;
      tmp[i] = 0.0;
    }
  }
  void finish(const cview& g, int32_t j, double c) {
    finish(g, j, c, temp.data(), [this](int32_t k, int32_t r) { place(k, r); });
  }

  // Subtracts the pulled updates from column j without finishing it.
  void apply(const cview& g, int32_t j) {
    const int64_t p0 = g.start(j), p1 = g.stop(j);
    const int32_t* rj = g.rows(j);
    for (int64_t q = p0; q < p1; ++q) {
      const int32_t i = rj[q - p0];
      g.x[q] -= temp[i];
      temp[i] = 0.0;
    }
  }
};

}  // namespace tvn::colkernel
