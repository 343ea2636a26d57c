/*
 * Lays out labelled summary lines and carries small batches of matrix contributions into the
 * linked-list store. A caller collects contributions in a Terms, for instance with add_vvt, and
 * hands it to enter_terms or count_terms. Both go through by_rows, which sorts and merges the
 * batch in place and then passes on one run of columns per row.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/freefmt.h"
#include "relinv/relinv.h"
#include "relinv/relinv_internal.h"

namespace tvn::relinv {

// Fortran G13.6: fixed notation with four trailing blanks for magnitudes from
// 0.1 to below 10^6 (after rounding to six digits), E13.6 otherwise.
std::string g13_6(double v) {
  if (!std::isfinite(v)) return fmt_f(v, 13, 6);
  if (v == 0) return fmt_f(0.0, 9, 5) + "    ";
  char b[64];
  // Rounding comes before the choice of layout: 999999.7 prints here as 1.00000e+06, so k is 7 and
  // the E form is taken, while 123.456 gives k = 3 and three decimals.
  std::snprintf(b, sizeof b, "%.5e", std::fabs(v));
  const int e = std::atoi(std::strchr(b, 'e') + 1);
  const int k = e + 1;  // digits before the point
  if (k >= 0 && k <= 6) return fmt_f(v, 9, 6 - k) + "    ";
  return fmt_e(v, 13, 6);
}

std::string lab(std::string_view text) { return padto(" " + std::string(text), 51) + "="; }

std::string lab_i(std::string_view text, int64_t v, std::string_view tail) {
  return lab(text) + fmt_i(v, 13) + std::string(tail);
}

std::string lab_g(std::string_view text, double v, std::string_view tail) {
  return lab(text) + g13_6(v) + std::string(tail);
}

std::string lab_s(std::string_view text, std::string_view tail) {
  return lab(text) + " " + std::string(tail);
}

void Terms::normalise() {
  // insertion sort: a handful of terms
  for (int a = 1; a < n; ++a) {
    const int32_t r = row[a], c = col[a];
    const double v = val[a];
    int b = a - 1;
    while (b >= 0 && (row[b] > r || (row[b] == r && col[b] > c))) {
      row[b + 1] = row[b];
      col[b + 1] = col[b];
      val[b + 1] = val[b];
      --b;
    }
    row[b + 1] = r;
    col[b + 1] = c;
    val[b + 1] = v;
  }
  int m = 0;
  for (int a = 0; a < n; ++a) {
    // After the sort equal positions are neighbours, so comparing with the last kept term finds
    // every duplicate; n shrinks to the number of distinct positions.
    if (m > 0 && row[m - 1] == row[a] && col[m - 1] == col[a]) {
      val[m - 1] += val[a];
    } else {
      row[m] = row[a];
      col[m] = col[a];
      val[m] = val[a];
      ++m;
    }
  }
  n = m;
}

// Adds w times v v', where v holds 1 at i and c[j] at a[j]; entries of a below 1 are skipped. The
// work arrays take i and at most three distinct others.
void add_vvt(Terms& t, int32_t i, int m, const int32_t* a, const double* c, double w) {
  int32_t id[4];
  double cf[4];
  int k = 0;
  id[k] = i;
  cf[k++] = 1.0;
  for (int j = 0; j < m; ++j) {
    if (a[j] < 1) continue;
    int q = 1;
    while (q < k && id[q] != a[j]) ++q;
    // A repeated index must be merged first, as the loop below forms each pair once: with a = {3,
    // 3} and c = {-0.5, -0.5} the diagonal of 3 gets w, but two separate entries would give only
    // 0.75 w.
    if (q < k) {
      cf[q] += c[j];
    } else {
      id[k] = a[j];
      cf[k++] = c[j];
    }
  }
  for (int x = 0; x < k; ++x)
    for (int y = x; y < k; ++y) t.add(id[x], id[y], w * cf[x] * cf[y]);
}

namespace {
template <class F>
void by_rows(Terms& t, F f) {
  t.normalise();
  int a = 0;
  while (a < t.n) {
    int b = a + 1;
    while (b < t.n && t.row[b] == t.row[a]) ++b;
    if (!f(t.row[a], b - a, &t.col[a], &t.val[a])) return;
    a = b;
  }
}
}  // namespace

void enter_terms(linked_list_t& l, Terms& t) {
  by_rows(t, [&l](int32_t r, int m, const int32_t* c, const double* v) {
    lnkzhz_add(l, r, m, c, v);
    return true;
  });
}

// Stops at the first row that lnkzhz reports as an error; rows before it have already been handed
// over. An empty batch gives true.
bool count_terms(linked_list_t& l, Terms& t) {
  bool ok = true;
  by_rows(t, [&ok, &l](int32_t r, int m, const int32_t* c, const double* v) {
    bool error = false;
    lnkzhz(l, r, m, c, v, false, error);
    ok = !error;
    return ok;
  });
  return ok;
}

}  // namespace tvn::relinv
