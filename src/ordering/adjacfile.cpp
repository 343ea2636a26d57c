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
#include "common/numbers.h"
#include "common/recfile.h"
#include "common/sparse.h"
#include "ordering/ordering.h"
#include "ordering/recprobe.h"
#include "ordering/work.h"

namespace tvn {

namespace {

constexpr int32_t chunk = 100000;

int32_t chunks(int64_t n) { return static_cast<int32_t>((n + chunk - 1) / chunk); }

// Reads nchunk records of the chunk layout into v[0..n-1]; false when one
// has another length.
bool get_chunks(RecReader& r, std::vector<int32_t>& v, int64_t n) {
  for (int64_t p = 0; p < n; p += chunk) {
    const int64_t m = std::min<int64_t>(chunk, n - p);
    if (!r.next() || r.left() != static_cast<size_t>(m) * 4) return false;
    r.get(v.data() + p, static_cast<size_t>(m));
  }
  return true;
}

void put_chunks(RecWriter& w, const Vec<int32_t>& v, int64_t n) {
  for (int64_t p = 0; p < n; p += chunk) {
    const int64_t m = std::min<int64_t>(chunk, n - p);
    w.put(std::span<const int32_t>(v.data() + p, static_cast<size_t>(m)));
  }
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
  w.put(l.ifirst.vec());
  w.put(static_cast<int32_t>(nz), chunks(nz), chunk);
  put_chunks(w, l.inext, nz);
  put_chunks(w, l.ivcol, nz);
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
  if (!r.next() || r.left() != flags.size() * 4) return;
  r.get(flags.data(), flags.size());
  std::vector<int32_t> heads(static_cast<size_t>(l.ifirst.size()));
  if (!r.next() || r.left() != heads.size() * 4) return;
  r.get(heads.data(), heads.size());
  if (!r.next() || r.left() != 12) return;
  const int32_t nz = r.get<int32_t>(), nchunk = r.get<int32_t>(), ch = r.get<int32_t>();
  if (nz < 0 || ch != chunk || nchunk != chunks(nz) || nz > l.ivcol.size()) return;
  std::vector<int32_t> links(static_cast<size_t>(nz)), cols(static_cast<size_t>(nz));
  if (!get_chunks(r, links, nz) || !get_chunks(r, cols, nz)) return;
  // heads and links within the elements, columns below their rows: each
  // chain of row i ascends and stays below i
  for (int32_t i = 1; i <= rows && i <= static_cast<int32_t>(heads.size()); ++i) {
    int32_t last = 0;
    int64_t steps = 0;
    for (int32_t e = heads[static_cast<size_t>(i - 1)]; e != 0; e = links[static_cast<size_t>(e - 1)]) {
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
