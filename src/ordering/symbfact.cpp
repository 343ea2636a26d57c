// Symbolic factorisation with compressed subscripts (George and Liu), the
// operation count of the numeric factorisation and the file of the
// structure, "symbfact.bin".
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/errorlines.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/orders.h"
#include "common/recfile.h"
#include "common/sparse.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "ordering/ordering.h"
#include "ordering/recprobe.h"
#include "ordering/work.h"

namespace tvn {

using ordering_detail::alloc_named;

template <class P>
void ssmbfct(int32_t n, const Vec<P>& xadjv, const Vec<int32_t>& adjv, const Vec<int32_t>& permv,
             const Vec<int32_t>& invpv, factor_t& f, int32_t& status) {
  status = 0;
  if (f.ixvec1.size() != n + 1) alloc_named(f.ixvec1, n + 1, "all ixvec1");
  if (f.ixvec2.size() != n + 1) alloc_named(f.ixvec2, n + 1, "all ixvec2");
  f.nrows = n;
  // 1-based views of the arguments (element k at [k - 1])
  const P* xadj = xadjv.data();
  const int32_t* adjncy = adjv.data();
  const int32_t* perm = permv.data();
  const int32_t* invp = invpv.data();
  int64_t* xlnz = f.ixvec1.data();
  int64_t* xsub = f.ixvec2.data();
  int32_t* sub = f.ixsub.data();
  int64_t capacity = std::min<int64_t>(f.maxsub, f.ixsub.size());
  int64_t nzbeg = 1, nzend = 0;
  // the capacity is an estimate: the store grows (kept within the limit of
  // the run) rather than stopping a run whose subscripts exceed it
  const auto grow = [&](int64_t need) {
    const int64_t limit = parameters.maxzhz;
    if (need > limit) return false;
    const int64_t cap = std::min<int64_t>(limit, std::max<int64_t>(2 * capacity, need + n));
    Vec<int32_t> bigger;
    alloc_named(bigger, cap, "IXSUB");
    std::copy(sub, sub + (nzbeg - 1), bigger.data());
    f.ixsub = std::move(bigger);
    sub = f.ixsub.data();
    capacity = cap;
    f.maxsub = cap;
    return true;
  };

  // work arrays indexed 1..n. The rows of the column being built are
  // collected in `rows` (seen[r] = k marks them) and sorted only when they
  // are stored or compared: most columns reuse the subscripts of another.
  std::vector<int32_t> mrglnk, marker, seen, rows;
  alloc_named(mrglnk, int64_t{n} + 1, "MRGLNK");
  alloc_named(marker, int64_t{n} + 1, "MARKER");
  alloc_named(seen, int64_t{n} + 1, "RCHLNK");
  rows.reserve(static_cast<size_t>(std::min(n, 1 << 16)));

  // the rows of each column from the matrix, gathered by the team in
  // position order: the loop below reads them in sequence
  std::vector<int64_t> aptr;
  std::vector<int32_t> after;
  ordering_detail::neighbours_by_position(n, xadj, adjncy, perm, invp, true, aptr, after);

  if (n >= 1) xlnz[0] = 1;
  for (int32_t k = 1; k <= n; ++k) {
    int64_t knz = 0;
    const int32_t mrgk = mrglnk[k];
    bool mixed = false;
    marker[k] = mrgk != 0 ? marker[mrgk] : k;
    xsub[k - 1] = nzend;
    const int64_t istrt = aptr[static_cast<size_t>(k)];
    const int64_t istop = aptr[static_cast<size_t>(k) + 1];
    // a column without rows after it in the matrix still takes those of
    // the columns that modify it
    if (istrt < istop || mrgk != 0) {
      // the rows of column k below the diagonal from the matrix
      rows.clear();
      for (int64_t j = istrt; j < istop; ++j) {
        const int32_t r = after[static_cast<size_t>(j)];
        if (seen[r] == k) continue;
        seen[r] = k;
        rows.push_back(r);
        if (marker[r] != marker[k]) mixed = true;
      }
      knz = static_cast<int64_t>(rows.size());
      bool stored = false;
      if (!mixed && mrgk != 0 && mrglnk[mrgk] == 0) {
        // mass elimination: column k is column mrgk without its first row
        xsub[k - 1] = xsub[mrgk - 1] + 1;
        knz = xlnz[mrgk] - xlnz[mrgk - 1] - 1;
        stored = true;
      }
      if (!stored) {
        // merge the columns that modify column k
        int64_t lmax = 0;
        for (int32_t i = mrglnk[k]; i != 0; i = mrglnk[i]) {
          const int64_t inz = xlnz[i] - xlnz[i - 1] - 1;
          const int64_t jstrt = xsub[i - 1] + 1;
          const int64_t jstop = xsub[i - 1] + inz;
          if (inz > lmax) {
            lmax = inz;
            xsub[k - 1] = jstrt;
          }
          for (int64_t j = jstrt; j <= jstop; ++j) {
            const int32_t r = sub[j - 1];
            if (seen[r] == k) continue;
            seen[r] = k;
            rows.push_back(r);
          }
        }
        knz = static_cast<int64_t>(rows.size());
        stored = knz == lmax;
      }
      if (!stored) std::sort(rows.begin(), rows.end());
      if (!stored && nzbeg <= nzend) {
        // does the structure continue the tail of the last stored block?
        int32_t* blk = sub + (nzbeg - 1);
        int32_t* hit = std::lower_bound(blk, sub + nzend, rows[0]);
        if (hit != sub + nzend && *hit == rows[0]) {
          const int64_t q = nzbeg + (hit - blk);
          xsub[k - 1] = q;
          const int64_t tail = nzend - q + 1;
          const int64_t cmp = std::min<int64_t>(tail, knz);
          const bool equal = std::equal(rows.begin(), rows.begin() + cmp, sub + (q - 1));
          if (equal && knz <= tail) stored = true;            // a stretch of the block
          else if (equal) nzend = q - 1;                      // written over its tail
        }
      }
      if (!stored) {
        nzbeg = nzend + 1;
        nzend += knz;
        if (nzend > capacity && !grow(nzend)) {
          errl(1, ff("Routine SSMBFCT: maxsub too small"));
          errl(2, ff(" nzend =", nzend, "  maxsub =", capacity));
          write_errlines(1, 2, true);
        }
        std::copy(rows.begin(), rows.end(), sub + (nzbeg - 1));
        for (const int32_t r : rows) marker[r] = k;
        xsub[k - 1] = nzbeg;
        marker[k] = k;
      }
      if (knz > 1) {
        // column k modifies the column of its first subscript next
        const int32_t r0 = sub[xsub[k - 1] - 1];
        mrglnk[k] = mrglnk[r0];
        mrglnk[r0] = k;
      }
    }
    xlnz[k] = xlnz[k - 1] + knz;
  }
  if (n >= 1) {
    xsub[n] = xsub[n - 1];
    f.maxlnz = xlnz[n - 1] - 1;
    f.maxsub = xsub[n - 1];
  } else {
    f.maxlnz = 0;
    f.maxsub = 0;
  }
  // the partition belongs to the structure: a new structure, a new partition
  supernode_partition(f, n);
}

template void ssmbfct(int32_t, const Vec<int32_t>&, const Vec<int32_t>&, const Vec<int32_t>&,
                      const Vec<int32_t>&, factor_t&, int32_t&);
template void ssmbfct(int32_t, const Vec<int64_t>&, const Vec<int32_t>&, const Vec<int32_t>&,
                      const Vec<int32_t>&, factor_t&, int32_t&);

double factor_opcount(const factor_t& f, int32_t n) {
  double count = 0.0;
  for (int32_t j = 1; j <= n; ++j) {
    const double c = static_cast<double>(f.ixvec1(j + 1) - f.ixvec1(j));
    count += c * (c + 3.0) / 2.0;
  }
  return count;
}

void after_symbfact(bool retry, int32_t n, double prevcount, double& newcount, int32_t status) {
  const factor_t& f = sparse;
  errl(1, fformat("(1x,a,t52,'=',(t53,5i13))", {"End of \"SMBFCT\": maxsub", f.maxsub, n}));
  errl(2, fformat("(1x,a,t52,'=',(t53,5i13))", {"                 maxlnz", f.maxlnz}));
  if (!options.terse) write_errlines(1, 2, false);
  newcount = factor_opcount(f, n);
  screen() << fformat("(1x,a,t52,'=',3g13.6)", {"                 nnops", newcount, prevcount})
           << '\n';
  if (newcount > 1e9 && (options.verbose || (orders.order_type == -3 && !retry)))
    screen() << fformat("(1x,2a,i4,a)", {"***** NB : Factorisation  of the MMM ", "requires ",
                                         static_cast<int64_t>(std::llround(newcount / 1e9)),
                                         " billion operations !"})
             << '\n';
  std::string line;
  const int32_t t = orders.order_type;
  const auto& mo = orders.metis_opts;
  if (t == 1 || t == 2)
    line = fformat("(a,t23,i14,f20.0,f8.2)", {t == 1 ? "MMD" : "AMD", f.maxlnz, newcount,
                                              1e-9 * newcount});
  else if (t == 3 || t == -3)
    line = fformat("(a,i4,i6,2i3,t23,i14,f20.0,f8.2)",
                   {"Metis", mo(8), mo(7), mo(2), mo(4), f.maxlnz, newcount, 1e-9 * newcount});
  if (!line.empty()) append_text_file("OperationCounts", line + '\n');
}

// ------------------------------------------------------------ symbfact.bin

namespace {

constexpr int32_t chunk = 100000;

bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// A vector of pointers as 32-bit integers when every value fits, else 64-bit.
void put_pointers(RecWriter& w, const Vec<int64_t>& v) {
  if (std::all_of(v.begin(), v.end(), fits32)) {
    std::vector<int32_t> s(v.begin(), v.end());
    w.put(s);
  } else {
    w.put(v.vec());
  }
}

// Reads a record of m pointers in either width; false when it has another length.
bool get_pointers(RecReader& r, Vec<int64_t>& v, int64_t m) {
  if (!r.next()) return false;
  if (r.left() == static_cast<size_t>(m) * 4) {
    for (int64_t k = 1; k <= m; ++k) v(k) = r.get<int32_t>();
    return true;
  }
  if (r.left() == static_cast<size_t>(m) * 8) {
    r.get(v.data(), static_cast<size_t>(m));
    return true;
  }
  return false;
}

bool get_ints(RecReader& r, int32_t* dst, int64_t m) {
  if (!r.next() || r.left() != static_cast<size_t>(m) * 4) return false;
  r.get(dst, static_cast<size_t>(m));
  return true;
}

// Positions and subscripts in range, pointers rising: what the kernels
// need to address the storage safely.
bool structure_whole(const Vec<int64_t>& x1, const Vec<int64_t>& x2, const Vec<int32_t>& sub,
                     int32_t n, int64_t maxlnz, int64_t maxsub) {
  if (n < 1) return maxlnz == 0 && maxsub == 0;
  if (x1(1) != 1 || x1(n) - 1 != maxlnz || x1(n + 1) != x1(n) || x2(n + 1) != x2(n) ||
      x2(n) != maxsub)
    return false;
  for (int32_t j = 1; j <= n; ++j) {
    const int64_t c = x1(j + 1) - x1(j);
    if (c < 0 || c > n - j) return false;
    if (c > 0 && (x2(j) < 1 || x2(j) + c - 1 > maxsub)) return false;
    int32_t last = j;
    for (int64_t p = 0; p < c; ++p) {
      const int32_t r = sub(x2(j) + p);
      if (r <= last || r > n) return false;
      last = r;
    }
  }
  return true;
}

}  // namespace

void write_symfac(const std::string& path, int32_t neqns, const factor_t& f, const orders_t& o) {
  const int32_t n = f.nrows;
  RecWriter w(path);
  if (fits32(f.maxlnz) && fits32(f.maxsub))
    w.put(neqns, n, static_cast<int32_t>(f.maxlnz), static_cast<int32_t>(f.maxsub), chunk);
  else
    w.put(neqns, n, f.maxlnz, f.maxsub, chunk);
  w.put(o.ieqnew.vec());
  w.put(o.ieqold.vec());
  w.put(o.ivperm.vec());
  put_pointers(w, f.ixvec1);
  put_pointers(w, f.ixvec2);
  for (int64_t p = 0; p < f.maxsub; p += chunk) {
    const int64_t m = std::min<int64_t>(chunk, f.maxsub - p);
    w.put(std::span<const int32_t>(f.ixsub.data() + p, static_cast<size_t>(m)));
  }
  // the problem the structure was made for
  w.put(static_cast<int64_t>(o.fingerprint));
  w.close();
}

bool read_symfac(const std::string& path, int32_t neqns, int32_t nrows, factor_t& f,
                 orders_t& o) {
  if (!std::filesystem::exists(path) || !ordering_detail::records_intact(path)) return false;
  RecReader r(path);
  if (!r.next()) return false;
  int64_t maxlnz = 0, maxsub = 0;
  int32_t fneqns = 0, n = 0, ch = 0;
  if (r.left() == 20) {
    fneqns = r.get<int32_t>();
    n = r.get<int32_t>();
    maxlnz = r.get<int32_t>();
    maxsub = r.get<int32_t>();
    ch = r.get<int32_t>();
  } else if (r.left() == 28) {
    fneqns = r.get<int32_t>();
    n = r.get<int32_t>();
    maxlnz = r.get<int64_t>();
    maxsub = r.get<int64_t>();
    ch = r.get<int32_t>();
  } else {
    return false;
  }
  if (fneqns != neqns || n != nrows || ch <= 0 || maxlnz < 0 || maxsub < 0) return false;
  if (!get_ints(r, o.ieqnew.data(), o.ieqnew.size()) ||
      !get_ints(r, o.ieqold.data(), o.ieqold.size()) ||
      !get_ints(r, o.ivperm.data(), o.ivperm.size()))
    return false;
  // the structure is read aside and taken only when whole
  Vec<int64_t> x1, x2;
  Vec<int32_t> sub;
  alloc_named(x1, int64_t{n} + 1, "all ixvec1 symb");
  alloc_named(x2, int64_t{n} + 1, "all ixvec2 symb");
  if (!get_pointers(r, x1, int64_t{n} + 1) || !get_pointers(r, x2, int64_t{n} + 1)) return false;
  alloc_named(sub, maxsub, "IXSUB2");
  for (int64_t p = 0; p < maxsub; p += ch) {
    const int64_t m = std::min<int64_t>(ch, maxsub - p);
    if (!get_ints(r, sub.data() + p, m)) return false;
  }
  if (!structure_whole(x1, x2, sub, n, maxlnz, maxsub)) return false;
  if (!r.next() || r.left() != 8 || static_cast<uint64_t>(r.get<int64_t>()) != o.fingerprint) return false;
  f.ixvec1 = std::move(x1);
  f.ixvec2 = std::move(x2);
  f.ixsub = std::move(sub);
  f.maxlnz = maxlnz;
  f.maxsub = maxsub;
  f.nrows = n;
  supernode_partition(f, n);
  return true;
}

bool save_symfac(int32_t nrows) {
  factor_t& f = sparse;
  write_symfac(filenames.symfacfile, mmequations.neqns, f, orders);
  // the structure stays as a read of the file leaves it: the subscripts in
  // an array of their count, allocations reported under the reader's names
  const int32_t n = f.nrows;
  if (n != nrows || f.ixvec1.size() != int64_t{n} + 1 || f.ixvec2.size() != int64_t{n} + 1 ||
      f.ixsub.size() < f.maxsub) {
    f.ixsub.clear();
    bool back = false;
    read_symfac(nrows, false, back);
    return back;
  }
  ordering_detail::alloc_done("all ixvec1 symb", int64_t{n} + 1);
  ordering_detail::alloc_done("all ixvec2 symb", int64_t{n} + 1);
  if (f.ixsub.size() != f.maxsub) {
    Vec<int32_t> sub;
    alloc_named(sub, f.maxsub, "IXSUB2");
    std::copy(f.ixsub.data(), f.ixsub.data() + f.maxsub, sub.data());
    f.ixsub = std::move(sub);
  } else {
    ordering_detail::alloc_done("IXSUB2", f.maxsub);
  }
  return true;
}

void read_symfac(int32_t nrows, bool print, bool& done) {
  done = read_symfac(filenames.symfacfile, mmequations.neqns, nrows, sparse, orders);
  if (done && print)
    screen() << fformat("(1x,2a)", {"Read previous symbolic factorisation ", " info successfully "})
             << '\n';
}

}  // namespace tvn
