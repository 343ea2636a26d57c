// The linked-list store of the iterative solvers: the row lists at the
// capacity chosen, the structure pass, the compaction in place, the values
// pass and the zeroed-out equations emptied; the check of the diagonals.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "common/filenames.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/sparse.h"
#include "common/units.h"
#include "mme/mme.h"
#include "recode/recode.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

// The equations the zeroed-out constraints emptied, for the solvers.
Vec<logical> zeroed;

int32_t equations() { return mmequations.neqns; }

template <class F>
void reported(const char* name, int64_t n, F&& f) {
  alloc_reported(name, n, 0, f);
}

// The link and column lists of m elements; false when memory is short.
bool lists_of(int64_t m, px_lnklst_t& L) {
  try {
    L.jnext.clear();
    L.jvcol.clear();
    L.jnext.alloc(std::max<int64_t>(m, 1));
    L.jvcol.alloc(std::max<int64_t>(m, 1));
  } catch (const std::bad_alloc&) {
    L.jnext.clear();
    L.jvcol.clear();
    return false;
  }
  return true;
}

// The lists at the capacity chosen: without "--choozhz" a failure stops;
// with it the user may choose again, and a retry at an unchanged size that
// fails once more stops.
void allocate_lists(int64_t& m, px_lnklst_t& L) {
  if (lists_of(m, L)) return;
  if (!options.choosezhz) stop_tag("alloc maxzhzits");
  for (;;) {
    screen() << ff("Allocation failed - try again ", m) << '\n';
    const int64_t before = m;
    choose_zhz(m);
    if (lists_of(m, L)) return;
    if (m == before) {
      errl(1, ff("\"SOLVIT\": the linked lists of", m, " elements cannot be allocated"));
      errl(2, ff("   -> the size is fixed by option \"--choozhz\": choose a smaller one"));
      write_errlines(1, 2, true);
    }
  }
}

}  // namespace

const Vec<logical>& zeroed_equations() { return zeroed; }

void check_diagonals(int32_t n, const double* dia, const Vec<logical>& zeroed, std::string_view tag) {
  int64_t count = 0;
  int32_t first = 0;
  const std::string t = "\"" + std::string(tag) + "\"";
  for (int32_t i = 1; i <= n; ++i) {
    const double d = dia[i - 1];
    if (d > 0.0 || (zeroed.allocated() && zeroed(i))) continue;
    if (d < 0) {
      errl(1, ff(t + ": equation " + std::to_string(i) + " has a negative diagonal", d));
      errl(2, ff("   -> the mixed model equations are not positive definite"));
      write_errlines(1, 2, true);
    }
    if (++count == 1) first = i;
  }
  if (count == 0) return;
  errl(1, ff(t + ":", count, " equations with a zero diagonal are left out of the iteration (solution 0)"));
  errl(2, ff("   -> the first is equation " + std::to_string(first) + ", with diagonal", dia[first - 1]));
  write_errlines(1, 2, false);
}

void lnk_structure(lnk_pass_fn pass, int64_t apart) {
  const int32_t n = equations();
  auto& L = px_lnklst;
  auto& sp = sparse;
  alloc_qhq(numbers.maxnr);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);

  // the capacity to start with: the lists grow when the structure fills them
  int64_t mzhz = 0;
  set_mzhz(mzhz);
  const int64_t least = std::max<int64_t>(1024, 4 * static_cast<int64_t>(n));
  if (mzhz < 1) mzhz = least;
  if (apart > 0 && !options.choosezhz) mzhz = std::max(mzhz - apart, std::min(mzhz, least));
  {
    // a fresh store; the progress interval and the null link stay
    const int32_t every = L.npxlnk, null = L.ij8zer;
    L = px_lnklst_t{};
    L.npxlnk = every;
    L.ij8zer = null;
  }
  reported("JFIRST", n + int64_t{1}, [&] { L.jfirst.alloc(n + int64_t{1}); });
  allocate_lists(mzhz, L);
  reported("XRHS", n, [&] { sp.xrhs.alloc(std::max(n, 1)); });
  reported("XhX", numbers.lim1, [&] { sp.xhx.alloc(std::max(numbers.lim1, 1), std::max(numbers.lim1, 1)); });
  L.lmxcol = std::numeric_limits<int64_t>::max();  // bounded by memory alone
  linked_list.lmx1st = n;
  linked_list.lmxcol = mzhz;
  reported("ZDIA", n, [&] { L.zdia.alloc(std::max(n, 1)); });
  L.nrczhz = 0;
  linked_list.lnktxt = padto("build1", 12);
  pass(false);
}

void lnk_compact() {
  auto& L = px_lnklst;
  sort_lnklst(L, equations());
  shrink_lnklst(L);
  linked_list.lmxcol = std::max<int64_t>(L.nrczhz, 1);
  reported("ZHZ", L.nrczhz, [&] { L.zhz.alloc(std::max<int64_t>(L.nrczhz, 1)); });
}

void lnk_values(lnk_pass_fn pass) {
  const int32_t n = equations();
  auto& L = px_lnklst;
  auto& sp = sparse;
  L.zdia.fill(0.0);
  sp.xhx.fill(0.0);
  sp.xrhs.fill(0.0);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  linked_list.lnktxt = padto("build2", 12);
  pass(true);
  deall_recdata(52, 53);
  alloc_or_stop("all zrhs", [&] { L.zrhs.alloc(std::max(n, 1)); });
  for (int32_t i = 1; i <= n; ++i) L.zrhs(i) = sp.xrhs(i);
  sp.xhx.clear();
  sp.xrhs.clear();
  sp.qhq.clear();
  sp.row.clear();
  sp.lrow.clear();

  // the zeroed-out equations: row, column, diagonal and right-hand side
  zeroed.clear();
  alloc_or_stop("all zeroed", [&] { zeroed.alloc(std::max(n, 1)); });
  zeroed.fill(false);
  for (int32_t u = 1; u <= mmequations.nzero; ++u) {
    const int32_t e = orders.ieqnew(mmequations.ieqzero(u));
    if (e == 0) continue;
    zeroed(e) = true;
    for (int64_t p = L.jfirst(e); p < L.jfirst(e + 1); ++p) L.zhz(p) = 0.0;
    L.zdia(e) = 0.0;
    L.zrhs(e) = 0.0;
    for (int32_t i = e + 1; i <= n; ++i) {
      const int64_t p = lnkloc(i, e, true, L);
      if (p > 0) L.zhz(p) = 0.0;
    }
  }
}

}  // namespace tvn
