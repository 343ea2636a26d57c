// Fill-reducing orderings of the equations: the dispatch over multiple
// minimum degree (our own), approximate minimum degree (the AMD library,
// optionally behind the removal of dense rows) and nested dissection (the
// METIS library).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/errorlines.h"
#include "common/extlibs.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/passtimes.h"
#include "common/units.h"
#include "ordering/ordering.h"
#include "ordering/work.h"

namespace tvn {

using ordering_detail::alloc_named;

namespace {

static_assert(std::is_same_v<idx_t, int32_t>, "METIS is built with 32-bit indices here");

std::string f2_line(std::string_view label, int64_t v) {
  return fformat("(1x,a,t52,'=',(t53,5i13))", {label, v});
}

void show_line(const std::string& s) {
  errl(1, s);
  write_errlines(1, 1, false);
}

// The AMD library's in-place routine on rows 1..n of (pe, iw, len), 1-based
// as the callers hold them. dense: the library sets aside the rows of more
// than 10 sqrt(n) entries itself (else it is the business of the caller).
// On return last(k) is the row at position k and elen(i) the position of
// row i; lnz is the library's count of the factor's off-diagonal entries.
// The structure is destroyed.
void amd_library(bool aggressive, bool dense, int32_t n, Vec<int32_t>& pe, Vec<int32_t>& iw,
                 Vec<int32_t>& len, int32_t iwlen, int32_t pfree, Vec<int32_t>& nv,
                 Vec<int32_t>& next, Vec<int32_t>& last, Vec<int32_t>& head, Vec<int32_t>& elen,
                 Vec<int32_t>& degree, int32_t& ncmpa, Vec<int32_t>& w, int64_t& lnz) {
  ncmpa = 0;
  lnz = 0;
  if (n <= 0) return;
  // to the library's 0-based numbering
  for (int32_t i = 1; i <= n; ++i) --pe(i);
  for (int64_t p = 1; p < pfree; ++p) --iw(p);
  double control[AMD_CONTROL], info[AMD_INFO];
  amd_defaults(control);
  if (!dense) control[AMD_DENSE] = -1.0;
  control[AMD_AGGRESSIVE] = aggressive ? 1.0 : 0.0;
  // the library's Next returns the inverse permutation, Last the permutation
  amd_2(n, pe.data(), iw.data(), len.data(), iwlen, pfree - 1, nv.data(), elen.data(),
        last.data(), head.data(), next.data(), degree.data(), w.data(), control, info);
  for (int32_t k = 1; k <= n; ++k) ++last(k);
  for (int32_t i = 1; i <= n; ++i) ++elen(i);
  ncmpa = static_cast<int32_t>(info[AMD_NCMPA]);
  lnz = static_cast<int64_t>(info[AMD_LNZ]);
}

void refuse_amdopt(int32_t opt) {
  errl(1, ff("AMD ordering: option", fmt_i(opt, 3), " is not known"));
  errl(2, ff("-> use --amd (plain), --amdpre or --amdpre1 (dense rows set aside first, then"));
  errl(3, ff("   without aggressive absorption), --amdpre2 (dense rows set aside first)"));
  write_errlines(1, 3, true);
}

// Rows of more than limit entries are set aside, the densest last (and of
// equal degree the higher row number): a row that is no longer above the
// limit once denser rows are gone stays. The rows left are renumbered
// 1..nn, compressed to the front of iw without the columns of the rows set
// aside (pe(nn+1) = pfree afterwards) and ordered by order_rest(nn), which
// writes last(1..nn) and elen(1..nn); the rows set aside follow.
template <class F>
void order_dense_last(int32_t limit, int32_t n, Vec<int32_t>& pe, Vec<int32_t>& iw,
                      Vec<int32_t>& len, int32_t& pfree, Vec<int32_t>& next, Vec<int32_t>& last,
                      Vec<int32_t>& head, Vec<int32_t>& elen, Vec<int32_t>& map, F&& order_rest) {
  for (int32_t i = 1; i <= n; ++i) head(i) = next(i) = 0;
  bool any = false;
  for (int32_t i = 1; i <= n; ++i) {
    if (len(i) <= limit) continue;
    next(i) = head(len(i));
    head(len(i)) = i;
    screen() << ff("dense", i, len(i), n, limit) << '\n';
    any = true;
  }
  if (!any) {
    order_rest(n);
    return;
  }
  auto row_end = [&](int32_t i) { return i < n ? pe(i + 1) : pfree; };
  int32_t k = n;
  for (int32_t d = n; d > limit; --d) {
    while (head(d) != 0) {
      const int32_t i = head(d);
      head(d) = next(i);
      if (len(i) <= limit) continue;
      if (len(i) < d) {
        next(i) = head(len(i));
        head(len(i)) = i;
        continue;
      }
      len(i) = 2 * n;
      last(k--) = i;
      for (int32_t p = pe(i); p < row_end(i); ++p) --len(iw(p));
    }
  }
  int32_t r = 0, s = n + 1;
  for (int32_t i = 1; i <= n; ++i) {
    if (len(i) <= limit) {
      elen(i) = ++r;
      map(r) = i;
    } else {
      elen(i) = --s;
      map(s) = i;
    }
  }
  const int32_t nn = r;
  // rows left, renumbered, without the columns of the removed rows
  int32_t out = 1;
  for (int32_t q = 1; q <= nn; ++q) {
    const int32_t i = map(q);
    const int32_t p0 = pe(i), p1 = row_end(i);
    pe(q) = out;
    for (int32_t p = p0; p < p1; ++p) {
      const int32_t c = elen(iw(p));
      if (c <= nn) iw(out++) = c;
    }
    len(q) = out - pe(q);
  }
  pfree = out;
  pe(nn + 1) = out;
  order_rest(nn);
  for (int32_t q = 1; q <= nn; ++q) last(q) = map(last(q));
  for (int32_t q = 1; q <= n; ++q) elen(last(q)) = q;
}

// amdpre with the library's count of factor entries.
void amdpre_lnz(int32_t method, int32_t n, Vec<int32_t>& pe, Vec<int32_t>& iw,
                Vec<int32_t>& len, int32_t& pfree, Vec<int32_t>& nv, Vec<int32_t>& next,
                Vec<int32_t>& last, Vec<int32_t>& head, Vec<int32_t>& elen, Vec<int32_t>& degree,
                int32_t& ncmpa, Vec<int32_t>& w, Vec<int32_t>& map, int64_t& lnz) {
  if (method != 1 && method != 2) refuse_amdopt(method);
  const int32_t iwlen = static_cast<int32_t>(std::min<int64_t>(iw.size(), INT32_MAX));
  const int32_t limit = static_cast<int32_t>(std::lround(static_cast<float>(n) * 0.8f));
  order_dense_last(limit, n, pe, iw, len, pfree, next, last, head, elen, map, [&](int32_t nn) {
    amd_library(method == 2, false, nn, pe, iw, len, iwlen, pfree, nv, next, last, head, elen,
                degree, ncmpa, w, lnz);
  });
}

// Multiple minimum degree with the rows of more than max(16, 10 sqrt(n))
// entries set aside and ordered last, as the AMD library does: such a row
// (a fixed effect with few levels touching most equations) would be
// visited at every elimination next to it, and would come last anyway.
void genmmd_dense_last(int32_t n, Vec<int32_t>& xadj, Vec<int32_t>& adjncy, Vec<int32_t>& invp,
                       Vec<int32_t>& perm, int32_t maxint, int64_t& nofsub) {
  Vec<int32_t> len, next, head, map;
  alloc_named(len, n, "alloc genmmd");
  alloc_named(next, n, "alloc genmmd");
  alloc_named(head, n, "alloc genmmd");
  alloc_named(map, n, "alloc genmmd");
  for (int32_t i = 1; i <= n; ++i) len(i) = xadj(i + 1) - xadj(i);
  int32_t pfree = xadj(n + 1);
  const int32_t limit = std::max<int32_t>(16, static_cast<int32_t>(std::lround(10.0 * std::sqrt(n))));
  order_dense_last(limit, n, xadj, adjncy, len, pfree, next, perm, head, invp, map, [&](int32_t nn) {
    ggenmmd(nn, xadj, adjncy, invp, perm, 0, maxint, nofsub);
  });
}

}  // namespace

void amdpre(int32_t method, int32_t n, Vec<int32_t>& pe, Vec<int32_t>& iw, Vec<int32_t>& len,
            int64_t& pfree, Vec<int32_t>& nv, Vec<int32_t>& next, Vec<int32_t>& last,
            Vec<int32_t>& head, Vec<int32_t>& elen, Vec<int32_t>& degree, int32_t& ncmpa,
            Vec<int32_t>& w, int32_t iovflo, Vec<int32_t>& map) {
  int32_t pf = static_cast<int32_t>(pfree);
  int64_t lnz = 0;
  amdpre_lnz(method, n, pe, iw, len, pf, nv, next, last, head, elen, degree, ncmpa, w, map, lnz);
  pfree = pf;
}

namespace {

// The option vector in the layout of the old METIS_NodeND interface, turned
// into the options of METIS 5:
//   1 zero: METIS' defaults for all; otherwise
//   2 matching type  1 random -> METIS_CTYPE_RM; 2 heavy edge, 3 sorted heavy
//                    edge, 4/5 heavy-edge variants -> METIS_CTYPE_SHEM
//   3 initial partitioning  1 edge-based region growing -> METIS_IPTYPE_EDGE,
//                    2 node-based region growing -> METIS_IPTYPE_NODE
//   4 refinement     1 two-sided node FM -> METIS_RTYPE_SEP2SIDED,
//                    2 one-sided node FM -> METIS_RTYPE_SEP1SIDED
//   5 debug level    -> METIS_OPTION_DBGLVL
//   6 ordering flags bit 1 compress -> METIS_OPTION_COMPRESS,
//                    bit 2 order components apart -> METIS_OPTION_CCORDER
//   7 pruning factor -> METIS_OPTION_PFACTOR (the same scale, 0.1 x average degree)
//   8 separators     -> METIS_OPTION_NSEPS
// A value outside these keeps METIS' default for that option. Numbering is
// 1-based throughout.
void metis5_options(const Array<int32_t, 1>& o, idx_t* options) {
  METIS_SetDefaultOptions(options);
  options[METIS_OPTION_NUMBERING] = 1;
  if (o(1) == 0) return;
  if (o(2) == 1) options[METIS_OPTION_CTYPE] = METIS_CTYPE_RM;
  else if (o(2) >= 2 && o(2) <= 5) options[METIS_OPTION_CTYPE] = METIS_CTYPE_SHEM;
  if (o(3) == 1) options[METIS_OPTION_IPTYPE] = METIS_IPTYPE_EDGE;
  else if (o(3) == 2) options[METIS_OPTION_IPTYPE] = METIS_IPTYPE_NODE;
  if (o(4) == 1) options[METIS_OPTION_RTYPE] = METIS_RTYPE_SEP2SIDED;
  else if (o(4) == 2) options[METIS_OPTION_RTYPE] = METIS_RTYPE_SEP1SIDED;
  if (o(5) >= 0) options[METIS_OPTION_DBGLVL] = o(5);
  if (o(6) >= 0) {
    options[METIS_OPTION_COMPRESS] = (o(6) & 1) != 0;
    options[METIS_OPTION_CCORDER] = (o(6) & 2) != 0;
  }
  if (o(7) >= 0) options[METIS_OPTION_PFACTOR] = o(7);
  if (o(8) >= 1) options[METIS_OPTION_NSEPS] = o(8);
}

}  // namespace

int64_t metis_pruned_rows(int32_t n, const Vec<int32_t>& xadj, int32_t pfactor) {
  if (n <= 0 || pfactor <= 0) return 0;
  int32_t k = 0;
  ordering_detail::metis_kept_rows(n, xadj.data(), pfactor, k);
  return k == n ? 0 : k;
}

void metis_order(int32_t n, Vec<int32_t>& xadj, Vec<int32_t>& adjncy,
                 const Array<int32_t, 1>& opts, Vec<int32_t>& perm, Vec<int32_t>& iperm) {
  if (n <= 0) return;
  if (xadj(n + 1) == 1) {  // no edges: every order is as good
    for (int32_t k = 1; k <= n; ++k) perm(k) = iperm(k) = k;
    return;
  }
  idx_t options[METIS_NOPTIONS];
  metis5_options(opts, options);
  // The pruning of METIS done here, by its rule, and the rest ordered by
  // its connected components (ordering_detail::order_by_components).
  int32_t npruned = 0;
  std::vector<char> keep;
  if (opts(1) != 0 && opts(7) > 0) keep = ordering_detail::metis_kept_rows(n, xadj.data(), opts(7), npruned);
  int rc = METIS_OK;
  if (npruned > 0 && npruned < n) {
    options[METIS_OPTION_NUMBERING] = 0;
    options[METIS_OPTION_PFACTOR] = 0;
    options[METIS_OPTION_COMPRESS] = 0;  // as METIS after pruning
    if (!ordering_detail::order_by_components(n, xadj.data(), adjncy.data(), keep, options, perm.data(),
                                              iperm.data()))
      rc = METIS_ERROR;
  } else {
    idx_t nv = n;
    rc = METIS_NodeND(&nv, xadj.data(), adjncy.data(), nullptr, options, perm.data(), iperm.data());
  }
  if (rc != METIS_OK) {
    errl(1, ff("Routine METIS_NodeND failed: return code", rc));
    errl(2, ff(rc == METIS_ERROR_MEMORY ? "-> not enough memory" : "-> the structure or the options were refused"));
    write_errlines(1, 2, true);
  }
}

void default_order_method(int32_t neqns, bool siremodel, int32_t limamd, orders_t& o) {
  // above 4 limamd equations one separator a level: more separators tried
  // (the former eleven, with heavy-edge coarsening and one-sided
  // refinement) cost many times the ordering time there and gain no fill
  static const int32_t fine[8] = {3, 1, 2, 1, 0, 1, 50, 5}, finer[8] = {3, 1, 2, 1, 0, 1, 50, 10},
                       large[8] = {3, 1, 2, 1, 0, 1, 50, 1};
  const int32_t* m = nullptr;
  if (neqns < 50000) {
    o.order_type = 1;
  } else if (neqns < limamd || siremodel) {
    o.order_type = 2;
  } else {
    o.order_type = 3;
    m = neqns < 2 * int64_t{limamd} ? fine : neqns < 4 * int64_t{limamd} ? finer : large;
  }
  if (m)
    for (int k = 1; k <= 8; ++k) o.metis_opts(k) = m[k - 1];
}

void find_order(int32_t n, Vec<int32_t>& xadj, Vec<int32_t>& adjncy, orders_t& ord,
                int64_t& nofsub) {
  nofsub = 0;
  const int32_t m = std::abs(ord.order_type);
  if (m < 1 || m > 3) return;
  if (m == 2 && (ord.iamdopt < 0 || ord.iamdopt > 2)) refuse_amdopt(ord.iamdopt);
  if (ord.ivperm.size() < int64_t{n} + 1) alloc_named(ord.ivperm, int64_t{n} + 1, "alloc ifirst");
  if (ord.invprm.size() < int64_t{n} + 1) alloc_named(ord.invprm, int64_t{n} + 1, "alloc ifirst");
  if (m == 1) {
    show_line(f2_line("Start of \"GENMMD\": no. of rows", n));
    if (n > 0) genmmd_dense_last(n, xadj, adjncy, ord.invprm, ord.ivperm, numbers.ibig, nofsub);
    show_line(f2_line("End of \"GENMMD\": no of subscripts", nofsub));
  } else if (m == 2) {
    show_line(f2_line("Start of \"AMD\": no. of rows", n));
    int32_t pfree = n >= 1 ? xadj(n + 1) : 1;
    // elbow room of the library: it asks for at least n beyond the
    // structure and works best with a fifth more
    const int64_t want = pfree + int64_t{pfree} / 5 + n + 1;
    if (adjncy.size() < want) {
      Vec<int32_t> wider;
      alloc_named(wider, want, "Adj-IVCOL");
      std::copy(adjncy.begin(), adjncy.end(), wider.begin());
      adjncy = std::move(wider);
    }
    Vec<int32_t> len, next, head, degree, w, own_nv;
    alloc_named(len, n, "all iwork");
    alloc_named(next, n, "all iwork");
    alloc_named(head, n, "all iwork");
    alloc_named(degree, n, "all iwork");
    alloc_named(w, n, "all iwork");
    for (int32_t i = 1; i <= n; ++i) len(i) = xadj(i + 1) - xadj(i);
    Vec<int32_t>& nv = ord.ieqnew.size() >= n ? ord.ieqnew : own_nv;
    if (&nv == &own_nv) alloc_named(own_nv, n, "all iwork");
    int32_t ncmpa = 0;
    const int32_t iwlen = static_cast<int32_t>(std::min<int64_t>(adjncy.size(), INT32_MAX));
    if (ord.iamdopt == 0) {
      amd_library(true, true, n, xadj, adjncy, len, iwlen, pfree, nv, next, ord.ivperm, head,
                  ord.invprm, degree, ncmpa, w, nofsub);
    } else {
      Vec<int32_t> map;
      alloc_named(map, n, "alloc lwork");
      amdpre_lnz(ord.iamdopt, n, xadj, adjncy, len, pfree, nv, next, ord.ivperm, head,
                 ord.invprm, degree, ncmpa, w, map, nofsub);
    }
    show_line(f2_line("End of \"AMD\": no of subscripts", nofsub));
  } else {
    const auto& o = ord.metis_opts;
    errl(1, f2_line("Start of \"METIS\": no. of rows", n));
    errl(2, fformat("(1x,a,t52,'=',(t53,5i13))", {"Options to be used", o(8), o(7), o(2), o(4)}));
    write_errlines(1, 2, false);
    metis_order(n, xadj, adjncy, o, ord.ivperm, ord.invprm);
    if (options.verbose || ord.order_type == -3)
      show_line(fformat("(1x,a,i9,a,7i4)", {"End of \"METIS\"", n, "     Options used = ", o(2),
                                             o(3), o(4), o(5), o(6), o(7), o(8)}));
    else
      show_line(" End of \"METIS\"");
  }
}

void order_by_fill(int32_t n, Vec<int32_t>& xadj, Vec<int32_t>& adjncy, orders_t& ord,
                   int64_t& nofsub, double trial_ops) {
  find_order(n, xadj, adjncy, ord, nofsub);
  const double entries = n >= 1 ? static_cast<double>(xadj(n + 1) - 1) : 0.0;
  const double high = trial_ops * entries;
  double metis_ops = order_opcount(n, xadj, adjncy, ord.ivperm, ord.invprm);
  if (metis_ops <= high) return;
  // The rows METIS prunes are ordered last, a dense block where the rest
  // connects them: where they are many (the levels of a fixed effect nested
  // in herds, each with a few tens of records) that block can cost more than
  // the bound. METIS again with the pruning factor doubled until it cannot,
  // and one separator a level (more gain no fill there and cost several
  // times the time), the order of fewer operations kept (METIS leaves the
  // structure).
  const auto block_ops = [](int64_t k) { return static_cast<double>(k) * k * k / 3.0; };
  const auto take_order = [&](const orders_t& other) {
    for (int32_t i = 1; i <= n; ++i) {
      ord.ivperm(i) = other.ivperm(i);
      ord.invprm(i) = other.invprm(i);
    }
  };
  int32_t pf = ord.metis_opts(7);
  int64_t pruned = metis_pruned_rows(n, xadj, pf);
  if (pf > 0 && block_ops(pruned) > high) {
    show_line(" Operation count of the METIS order high: fewer rows of high degree pruned");
    show_line(fformat("(1x,a,t52,'=',2i13)", {"Pruning factor of METIS and rows pruned", pf, pruned}));
    while (pf < INT32_MAX / 2 && pruned > 0 && block_ops(pruned) > high) {
      pf *= 2;
      pruned = metis_pruned_rows(n, xadj, pf);
    }
    show_line(fformat("(1x,a,t52,'=',2i13)", {"Pruning factor raised to, rows pruned", pf, pruned}));
    orders_t fewer;
    fewer.order_type = 3;
    fewer.metis_opts = ord.metis_opts;
    fewer.metis_opts(7) = pf;
    fewer.metis_opts(8) = 1;
    int64_t sub = 0;
    find_order(n, xadj, adjncy, fewer, sub);
    const double fewer_ops = order_opcount(n, xadj, adjncy, fewer.ivperm, fewer.invprm);
    show_line(fformat("(1x,a,t52,'=',2g13.6)", {"Operation counts of the METIS orders", metis_ops, fewer_ops}));
    if (fewer_ops < metis_ops) {
      show_line(" METIS order with fewer rows pruned used");
      take_order(fewer);
      ord.metis_opts = fewer.metis_opts;
      metis_ops = fewer_ops;
      if (metis_ops <= high) return;
    } else {
      show_line(" First METIS order kept");
    }
  }
  Vec<int32_t> x2 = xadj, a2 = adjncy;
  orders_t amd;
  amd.order_type = 2;
  amd.iamdopt = ord.iamdopt;
  int64_t amd_sub = 0;
  show_line(" Operation count of the METIS order high: AMD tried as well");
  find_order(n, x2, a2, amd, amd_sub);
  x2 = Vec<int32_t>();
  a2 = Vec<int32_t>();
  const double amd_ops = order_opcount(n, xadj, adjncy, amd.ivperm, amd.invprm);
  show_line(fformat("(1x,a,t52,'=',2g13.6)", {"Operation counts of METIS and AMD", metis_ops, amd_ops}));
  if (amd_ops >= metis_ops) {
    show_line(" METIS order kept");
    return;
  }
  show_line(" AMD order fills less than METIS: AMD order used");
  take_order(amd);
  ord.order_type = 2;
  nofsub = amd_sub;
}

void find_order(int64_t& nofsub, bool by_fill) {
  const pass_timer timing(pass_id::order);
  const int32_t n = numbers.nsrow;
  const Vec<int64_t>& heads = linked_list.ifirst;
  Vec<int32_t> xadj;
  alloc_named(xadj, int64_t{n} + 1, "all iwork");
  for (int32_t i = 1; i <= n + 1 && i <= heads.size(); ++i) {
    if (heads(i) > INT32_MAX) {
      errl(1, ff("Equation ordering: more than 2147483647 entries in the adjacency structure"));
      errl(2, ff("-> the ordering codes take 32-bit positions"));
      write_errlines(1, 2, true);
    }
    xadj(i) = static_cast<int32_t>(heads(i));
  }
  if (by_fill && orders.order_type == 3) {
    order_by_fill(n, xadj, linked_list.ivcol, orders, nofsub, amd_trial_ops);
  } else {
    find_order(n, xadj, linked_list.ivcol, orders, nofsub);
  }
  // AMD leaves the library's pointers: the structure is gone in any case
  for (int32_t i = 1; i <= n + 1 && i <= heads.size(); ++i) linked_list.ifirst(i) = xadj(i);
}

}  // namespace tvn
