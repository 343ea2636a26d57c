// Row-linked sparse matrices: insertion, compression in place, the
// symmetric product and the triangular solves with a compressed factor.
#include "likelihood/rowlinked.h"

#include <string>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/freefmt.h"
#include "common/linked_list.h"
#include "common/messages.h"

namespace tvn {

namespace {

[[noreturn]] void overflow(std::string_view context, int64_t count, int32_t row, int64_t capacity) {
  errl(1, "Error building linked list - allocated array not BIG enough!");
  errl(2, " " + padto(context, 6) + fmt_i(count, 16) + "  at row" + fmt_i(row, 12));
  errl(3, ff(" ... current limit is", capacity));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace

void gen_lnkzhz(int64_t& count, int64_t capacity, int32_t /*rows*/, int32_t row, int32_t n,
                const int32_t* columns, const double* values, bool add, Vec<int64_t>& heads,
                Vec<int64_t>& links, Vec<int32_t>& cols, Vec<double>& vals, std::string_view context) {
  if (n < 1 || row < 1) return;
  // The cursor is not reset between elements: as the columns ascend, one pass along the chain
  // serves them all. They must ascend strictly, since a repeated column would be stored as a
  // second element. A cursor of 0 is the end of the chain, a pred of 0 its head.
  int64_t cursor = heads(row), pred = 0;
  for (int32_t q = 0; q < n; ++q) {
    const int32_t c = columns[q];
    bool found = false;
    while (cursor >= 1) {
      if (cols(cursor) > c) break;
      if (cols(cursor) == c) {
        if (add) vals(cursor) += values[q];
        pred = cursor;
        cursor = links(cursor);
        found = true;
        break;
      }
      pred = cursor;
      cursor = links(cursor);
    }
    if (found) continue;
    // a new element at the next free position
    if (count + 1 > capacity) overflow(context, count + 1, row, capacity);
    const int64_t p = ++count;
    cols(p) = c;
    // Without add only the pattern is recorded and vals is not touched.
    if (add) vals(p) = values[q];
    if (cursor == 0) {
      if (pred == 0) heads(row) = p;
      else links(pred) = p;
      links(p) = 0;
    } else if (pred == 0) {
      links(p) = heads(row);
      heads(row) = p;
    } else {
      // The new element must take over the old link before pred is pointed at it, or the rest of
      // the chain is lost. Adding column 5 to a chain 2, 7 links 5 to 7 first, then 2 to 5.
      links(p) = links(pred);
      links(pred) = p;
    }
    pred = p;
    cursor = links(p);
  }
}

void gen_compress(int32_t n, Vec<int64_t>& heads, Vec<int64_t>& links, Vec<int32_t>& cols,
                  Vec<double>& vals) {
  // The swap moves column and value together, so each value stays with its column while the chains
  // are put in order.
  compact_chains(n, heads, links, [&](int64_t a, int64_t b) {
    std::swap(cols(a), cols(b));
    std::swap(vals(a), vals(b));
  });
}

void gen_multzhz(int32_t n, int64_t /*elements*/, const Vec<int64_t>& starts, const Vec<int32_t>& cols,
                 const Vec<double>& vals, const double* x, double* y) {
  const blas_one_thread one_thread;  // long rows: their sums in one order
  Vec<double> tvec, wvec;
  alloc_or_stop("allworks", [&] {
    tvec.alloc(std::max(n, 1));
    wvec.alloc(std::max(n, 1));
  });
  // x is still read after this, so y must not overlap it.
  for (int32_t i = 0; i < n; ++i) y[i] = 0.0;
  const int one = 1;
  for (int32_t r = 1; r <= n; ++r) {
    const double xr = x[r - 1];
    int m = 0;
    for (int64_t p = starts(r); p < starts(r + 1); ++p) {
      const int32_t c = cols(p);
      const double a = vals(p);
      if (xr != 0.0) y[c - 1] += xr * a;  // diagonal and upper triangle
      // Each off-diagonal element serves twice, the diagonal once. For rows (4) and (1, 3) with x
      // = (1, 2), row 1 gives y1 = 4; row 2 adds 2 to y1 and 6 to y2, then 1 through the dot
      // product, so y = (6, 7).
      if (c != r && x[c - 1] != 0.0) {
        ++m;
        tvec(m) = a;
        wvec(m) = x[c - 1];
      }
    }
    if (m > 0) y[r - 1] += ddot_(&m, tvec.data(), &one, wvec.data(), &one);  // lower triangle
  }
}

void gen_trisolve(std::string_view uplo, int32_t n, const Vec<int64_t>& starts, const Vec<int32_t>& cols,
                  const Vec<double>& vals, double* v) {
  // each row must end with its diagonal: the solve divides by it
  for (int32_t r = 1; r <= n; ++r) {
    // All rows are checked before v is changed; the first test catches an empty row.
    const int64_t last = starts(r + 1) - 1;
    if (last < starts(r) || cols(last) != r || vals(last) == 0.0) {
      errl(1, "Triangular solve with a sparse Cholesky factor:");
      errl(2, " row " + std::to_string(r) + " does not end with a non-zero diagonal element");
      errl(3, " ... the factor file is damaged or not a lower Cholesky factor");
      write_errlines(1, 3, true);
      throw tavrin_exit{1};  // not reached
    }
  }
  if (uplo == "LOWER") {
    for (int32_t r = 1; r <= n; ++r) {
      const int64_t last = starts(r + 1) - 1;
      double s = v[r - 1];
      // Uses only unknowns already solved: with rows (2) and (1, 3) and b = (4, 11), y1 = 2 and y2
      // = (11 - 2) / 3 = 3.
      for (int64_t p = starts(r); p < last; ++p) s -= vals(p) * v[cols(p) - 1];
      v[r - 1] = s / vals(last);
    }
  } else if (uplo == "UPPER") {
    for (int32_t r = n; r >= 1; --r) {
      const int64_t last = starts(r + 1) - 1;
      const double x = v[r - 1] / vals(last);
      v[r - 1] = x;
      // Row r of L is column r of L', so a finished unknown is taken out of the earlier ones.
      // Continuing with y = (2, 3), x2 = 1 leaves 1 in the first place and x1 = 0.5.
      for (int64_t p = starts(r); p < last; ++p) v[cols(p) - 1] -= x * vals(p);
    }
  } else {
    stop_tag("gen_trisolve");
  }
}

}  // namespace tvn
