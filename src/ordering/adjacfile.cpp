// "adjacency.bin": the pattern of the mixed model equations in the linked
// form of the row-linked store, with the model dimensions it belongs to.
// It is an optional cache: a file that does not fit (other dimensions, a
// count its arrays cannot hold, links or columns out of range, damage) is
// passed over, nothing of it is kept, and the pattern is built anew.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/filenames.h"
#include "common/linked_list.h"
#include "common/mmequations.h"
#include "common/freefmt.h"
#include "common/numbers.h"
#include "common/orders.h"
#include "common/units.h"
#include "common/recfile.h"
#include "common/sparse.h"
#include "ordering/ordering.h"
#include "ordering/recprobe.h"
#include "ordering/work.h"

namespace tvn {

namespace {

constexpr int32_t chunk = 100000;

int64_t chunks(int64_t n) { return (n + chunk - 1) / chunk; }
bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Integers are written 32 bits wide when every one of the record fits,
// else 64 bits wide (a store beyond 2^31 elements); the reader tells the
// width by the length of the record.
template <class T>
void put_ints(RecWriter& w, const T* v, int64_t n) {
  if constexpr (sizeof(T) == 8) {
    if (!std::all_of(v, v + n, fits32)) {
      w.put(std::span<const T>(v, static_cast<size_t>(n)));
      return;
    }
    std::vector<int32_t> s(v, v + n);
    w.put(s);
  } else {
    w.put(std::span<const T>(v, static_cast<size_t>(n)));
  }
}

// One record of exactly n integers of either width into dst; false otherwise.
template <class T>
bool get_ints(RecReader& r, T* dst, int64_t n) {
  if (!r.next()) return false;
  if (r.left() == static_cast<size_t>(n) * 4) {
    for (int64_t k = 0; k < n; ++k) dst[k] = r.get<int32_t>();
    return true;
  }
  if (sizeof(T) == 8 && r.left() == static_cast<size_t>(n) * 8) {
    for (int64_t k = 0; k < n; ++k) dst[k] = static_cast<T>(r.get<int64_t>());
    return true;
  }
  return false;
}

template <class T>
void put_chunks(RecWriter& w, const Vec<T>& v, int64_t n) {
  for (int64_t p = 0; p < n; p += chunk) put_ints(w, v.data() + p, std::min<int64_t>(chunk, n - p));
}

template <class T>
bool get_chunks(RecReader& r, std::vector<T>& v, int64_t n) {
  for (int64_t p = 0; p < n; p += chunk)
    if (!get_ints(r, v.data() + p, std::min<int64_t>(chunk, n - p))) return false;
  return true;
}

}  // namespace

void write_adjacency() {
  const linked_list_t& l = linked_list;
  const int64_t nz = l.nrczhz;
  RecWriter w(filenames.adjacfile);
  w.put(numbers.nq, numbers.nsrow, numbers.nrankx, numbers.lim1, mmequations.neqns,
        mmequations.neq_fix, mmequations.neq_rnd, mmequations.neq_cov, numbers.krand);
  std::vector<int32_t> flags(static_cast<size_t>(std::max(mmequations.neqns, 0)), 0);
  for (int32_t j = 1; j <= mmequations.neqns && j <= sparse.llxrhs.extent(1); ++j)
    flags[static_cast<size_t>(j - 1)] = sparse.llxrhs(j, 1) != 0 ? -1 : 0;
  w.put(flags);
  put_ints(w, l.ifirst.data(), l.ifirst.size());
  if (fits32(nz)) w.put(static_cast<int32_t>(nz), static_cast<int32_t>(chunks(nz)), chunk);
  else w.put(nz, chunks(nz), int64_t{chunk});
  put_chunks(w, l.inext, nz);
  put_chunks(w, l.ivcol, nz);
  // the problem the pattern belongs to
  w.put(static_cast<int64_t>(orders.fingerprint));
  w.close();
}

void find_adjacency(bool second, bool& found) {
  found = false;
  linked_list_t& l = linked_list;
  const std::string& path = filenames.adjacfile;
  if (!std::filesystem::exists(path) || !ordering_detail::records_intact(path)) return;
  RecReader r(path);
  if (!r.next() || r.left() != 36) return;
  int32_t h[9];
  r.get(h, 9);
  const int32_t rows = second ? numbers.nsrow - 1 : numbers.nsrow;
  if (h[0] != numbers.nq || h[1] != rows || h[2] != numbers.nrankx || h[3] != numbers.lim1 ||
      h[4] != mmequations.neqns || h[5] != mmequations.neq_fix || h[7] != mmequations.neq_cov ||
      h[8] != numbers.krand)
    return;
  // everything is read aside and taken only when the whole file fits
  const int32_t neqns = mmequations.neqns;
  std::vector<int32_t> flags(static_cast<size_t>(std::max(neqns, 0)));
  if (!get_ints(r, flags.data(), static_cast<int64_t>(flags.size()))) return;
  std::vector<int64_t> heads(static_cast<size_t>(l.ifirst.size()));
  if (!get_ints(r, heads.data(), static_cast<int64_t>(heads.size()))) return;
  if (!r.next()) return;
  int64_t nz = 0, nchunk = 0, ch = 0;
  if (r.left() == 12) {
    nz = r.get<int32_t>();
    nchunk = r.get<int32_t>();
    ch = r.get<int32_t>();
  } else if (r.left() == 24) {
    nz = r.get<int64_t>();
    nchunk = r.get<int64_t>();
    ch = r.get<int64_t>();
  } else {
    return;
  }
  if (nz < 0 || ch != chunk || nchunk != chunks(nz) || nz > l.ivcol.size()) return;
  std::vector<int64_t> links(static_cast<size_t>(nz));
  std::vector<int32_t> cols(static_cast<size_t>(nz));
  if (!get_chunks(r, links, nz) || !get_chunks(r, cols, nz)) return;
  if (!r.next() || r.left() != 8 || static_cast<uint64_t>(r.get<int64_t>()) != orders.fingerprint) {
    screen() << ff("\"", path, "\" is for other equations or another pattern - not used") << '\n';
    return;
  }
  // heads and links within the elements, columns below their rows: each
  // chain of row i ascends and stays below i
  for (int32_t i = 1; i <= rows && i <= static_cast<int32_t>(heads.size()); ++i) {
    int32_t last = 0;
    int64_t steps = 0;
    for (int64_t e = heads[static_cast<size_t>(i - 1)]; e != 0; e = links[static_cast<size_t>(e - 1)]) {
      if (e < 0 || e > nz || ++steps > nz) return;
      const int32_t c = cols[static_cast<size_t>(e - 1)];
      if (c <= last || c > i) return;
      last = c;
    }
  }
  for (size_t i = static_cast<size_t>(std::max(rows, 0)); i < heads.size(); ++i)
    if (heads[i] != 0) return;
  // the pattern fits: take it
  sparse.llxrhs.clear();
  sparse.llxrhs.alloc(neqns, 1);
  for (int32_t j = 1; j <= neqns; ++j) sparse.llxrhs(j, 1) = (flags[static_cast<size_t>(j - 1)] & 1) ? 1 : 0;
  std::copy(heads.begin(), heads.end(), l.ifirst.begin());
  ordering_detail::alloc_named(l.inext, 3 * int64_t{numbers.nsrow} + nz, "Adj-INEXT");
  std::copy(links.begin(), links.end(), l.inext.begin());
  l.ivcol.fill(0);
  std::copy(cols.begin(), cols.end(), l.ivcol.begin());
  l.nrczhz = nz;
  found = true;
}

}  // namespace tvn
