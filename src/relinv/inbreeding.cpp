// Inbreeding coefficients and Mendelian-sampling variances: Tier's algorithm
// and Meuwissen and Luo's, and their summary.
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include <omp.h>

#include "common/errorlines.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/units.h"
#include "relinv/relinv.h"
#include "relinv/relinv_internal.h"

namespace tvn {

namespace {

int32_t parent(const Mat<int32_t>& a, int32_t i, int32_t p) {
  const int32_t v = a(i, p);
  return v > 0 ? v : 0;
}

int32_t id_of(int32_t i, int32_t p) { return i > 0 ? pedigreelist.idwec(i, p) : 0; }

[[noreturn]] void bruce_stop(int32_t p, int32_t i, int32_t s, int32_t d) {
  errl(1, ff("Error in Tier's algorithm to calculate inbreeding coefficients?"));
  errl(2, ff("  Animal ID =", id_of(i, p), "  Running no. =", i));
  errl(3, ff("  Sire   ID =", id_of(s, p), "  Running no. =", s));
  errl(4, ff("  Dam    ID =", id_of(d, p), "  Running no. =", d));
  errl(5, ff("Does your pedigree have (too) many generations? "));
  errl(6, ff("Try: Run option --meuwissen or --quaas "));
  write_errlines(1, 6, true);
  throw tavrin_exit{1};  // not reached
}

void progress(const char* text, int32_t i, int32_t n) {
  screen() << "  " << text << fmt_i(i, 10) << "  of" << fmt_i(n, 10) << '\n';
}

}  // namespace

// Tier's algorithm. Each animal's paths to its ancestors are enumerated in a
// heap-numbered list (position 1 the animal, 2j and 2j+1 the sire and dam of
// the animal at position j); a_ii is the sum over its ancestors k of
// X(k)^2 d_k, X(k) summing 0.5^(path length) over the paths to k.
//
// Whether the list is long enough depends on the pedigree alone: the deepest
// list position of a known ancestor of every animal is found first, in one
// pass, and the first animal whose list would overflow is reported before any
// work is done. Animals whose parents are complete are then independent; they
// are evaluated generation by generation (a generation: one more than the
// later of the parents' generations), in parallel, each by the same sequence
// of operations whatever the thread, so that results do not depend on the
// number of threads.
void inbreed_bruce(int32_t p, int32_t n) {
  nnrminverse_t& nr = nnrminverse;
  if (nr.maxgen > 30) nr.maxgen = 30;
  if (nr.maxgen < 1) nr.maxgen = 1;
  const int64_t mglen = (int64_t{1} << nr.maxgen) + 24;
  nr.mglen = static_cast<int32_t>(mglen);

  std::vector<int32_t> sire, dam, gen, order, first;
  std::vector<double> dd, aii;
  std::vector<int64_t> deep;
  try {
    sire.assign(n + 1, 0);
    dam.assign(n + 1, 0);
    gen.assign(n + 1, 0);
    deep.assign(n + 1, 0);
    dd.assign(n + 1, 0.0);
    aii.assign(n + 1, 0.0);
    order.assign(n, 0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc bruce", alloc_bytes(e));
  }
  // deepest position of a known ancestor: a position j of the sire's list
  // becomes j + 2^g in the animal's (g the generation of j), one of the dam's
  // j + 2^(g+1); both maps keep the order of positions
  const int64_t too_deep = int64_t{1} << 40;
  auto lift = [&](int64_t j, int up) {
    if (j >= too_deep) return too_deep;
    int g = 0;
    while ((int64_t{2} << g) <= j) ++g;
    return std::min(too_deep, j + (int64_t{1} << (g + up)));
  };
  int32_t ngen = 0;
  int64_t listlen = 2;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t s = parent(pedigreelist.jdwec, i, p), d = parent(pedigreelist.kdwec, i, p);
    sire[i] = s;
    dam[i] = d;
    int64_t j = 1;
    if (s > 0) j = std::max(j, lift(deep[s], 0));
    if (d > 0) j = std::max(j, lift(deep[d], 1));
    deep[i] = j;
    if (2 * j + 1 > mglen) bruce_stop(p, i, s, d);
    listlen = std::max(listlen, 2 * j + 2);
    gen[i] = 1 + std::max(gen[s], gen[d]);
    ngen = std::max(ngen, gen[i]);
  }
  deep.clear();
  deep.shrink_to_fit();
  // animals by generation, ascending running numbers within one
  try {
    first.assign(ngen + 2, 0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc bruce", alloc_bytes(e));
  }
  for (int32_t i = 1; i <= n; ++i) ++first[gen[i] + 1];
  for (int32_t g = 1; g <= ngen + 1; ++g) first[g] += first[g - 1];
  {
    std::vector<int32_t> pos(first.begin(), first.end());
    for (int32_t i = 1; i <= n; ++i) order[pos[gen[i]]++] = i;
  }

  // one work set per thread; a long list limits the threads that hold one
  const int64_t list_bytes = listlen * static_cast<int64_t>(sizeof(int32_t));
  int nthreads = std::max(1, omp_get_max_threads());
  nthreads = static_cast<int>(std::max<int64_t>(
      1, std::min<int64_t>(nthreads, (int64_t{1} << 28) / std::max<int64_t>(list_bytes, 1))));
  struct Work {
    std::vector<int32_t> marker, anc, lst;
    std::vector<double> x;
  };
  std::vector<Work> work(nthreads);
  try {
    for (Work& w : work) {
      w.marker.assign(n + 1, 0);
      w.anc.assign(n + 1, 0);
      w.x.assign(n + 1, 0.0);
      w.lst.assign(listlen, 0);
    }
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc bruce", alloc_bytes(e));
  }

  auto evaluate = [&](Work& w, int32_t i) {
    const int32_t s = sire[i], d = dam[i];
    dd[i] = 1.0 - (aii[s] + aii[d]) / 4.0;
    int32_t* lst = w.lst.data();
    int32_t nanc = 0;
    lst[1] = i;
    int64_t last = 1, next_gen = 2;
    double weight = 1.0;  // 0.5^g for the positions of generation g
    for (int64_t j = 1; j <= last; ++j) {
      if (j == next_gen) {
        weight *= 0.5;
        next_gen *= 2;
      }
      const int32_t k = lst[j];
      lst[j] = 0;
      if (k == 0) continue;
      lst[2 * j] = sire[k];
      if (sire[k] > 0) last = 2 * j;
      lst[2 * j + 1] = dam[k];
      if (dam[k] > 0) last = 2 * j + 1;
      if (w.marker[k] != i) {
        w.marker[k] = i;
        w.anc[nanc++] = k;
      }
      w.x[k] += weight;
    }
    double a = 0;
    for (int32_t q = 0; q < nanc; ++q) {
      const int32_t k = w.anc[q];
      a += w.x[k] * w.x[k] * dd[k];
      w.x[k] = 0;
    }
    aii[i] = a;
  };

  int32_t done = 0;
  for (int32_t g = 1; g <= ngen; ++g) {
    const int32_t lo = first[g], hi = first[g + 1];
#pragma omp parallel for schedule(dynamic, 256) num_threads(nthreads)
    for (int32_t q = lo; q < hi; ++q) evaluate(work[omp_get_thread_num()], order[q]);
    const int32_t before = done;
    done += hi - lo;
    if (!options.terse)
      for (int32_t m = (before / 25000 + 1) * 25000; m <= done; m += 25000) progress("inbreed : at", m, n);
  }
  for (int32_t i = 1; i <= n; ++i) {
    nr.nrmdiag(i) = dd[i];
    nr.inbreed(i, p) = aii[i] - 1.0;
  }
  nr.inbrset(p) = true;
}

void inbreed_meuwissen(int32_t p, int32_t n, bool& done) {
  done = false;
  std::vector<double> f, l, dd;
  std::vector<int32_t> big, small, link;
  try {
    f.assign(n + 1, 0.0);
    l.assign(n + 1, 0.0);
    dd.assign(n + 1, 0.0);
    big.assign(n + 1, 0);
    small.assign(n + 1, 0);
    link.assign(n + 1, 0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("allfff", alloc_bytes(e));
  }
  f[0] = -1.0;  // an unknown parent counts as F = -1
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t s = parent(pedigreelist.jdwec, i, p), d = parent(pedigreelist.kdwec, i, p);
    big[i] = std::max(s, d);
    small[i] = std::min(s, d);
    dd[i] = 0.5 - (f[s] + f[d]) / 4.0;
    nnrminverse.nrmdiag(i) = dd[i];
    if (s == 0 || d == 0) {
      f[i] = 0;
      continue;
    }
    if (i > 1 && big[i - 1] == big[i] && small[i - 1] == small[i]) {
      f[i] = f[i - 1];  // full sib of the animal before
      continue;
    }
    // ancestors in a list ordered by decreasing running number
    l[i] = 1.0;
    double u = -1.0;
    int32_t head = i;
    link[i] = 0;
    while (head != 0) {
      const int32_t j = head;
      int32_t from = j;  // search position: the new parent lies behind it
      for (int32_t par : {big[j], small[j]}) {
        if (par == 0) continue;
        if (l[par] == 0.0) {
          int32_t prev = from, cur = link[from];
          while (cur > par) {
            prev = cur;
            cur = link[cur];
          }
          link[par] = cur;
          link[prev] = par;
        }
        l[par] += 0.5 * l[j];
        from = par;
      }
      u += l[j] * l[j] * dd[j];
      l[j] = 0;
      head = link[j];
      link[j] = 0;
    }
    f[i] = u;
  }
  for (int32_t i = 1; i <= n; ++i) nnrminverse.inbreed(i, p) = f[i];
  nnrminverse.inbrset(p) = true;
  done = true;
}

void inbr_summry(int32_t p, int32_t kk, int32_t n, bool predefined) {
  using namespace relinv;
  const int32_t i0 = pedigreelist.nmfou + 1;
  double sum = 0, sumpos = 0;
  int32_t count = 0;
  for (int32_t i = i0; i <= n; ++i) {
    const double fi = nnrminverse.inbreed(i, p);
    sum += fi;
    if (fi > 0) {
      ++count;
      sumpos += fi;
    }
  }
  const std::string code = model.kovrnd.allocated() ? rtrim(model.kovrnd(kk)) : "NRM";
  std::vector<std::string> lines;
  lines.push_back(" ");
  lines.push_back(lab_i("Inbreeding coefficients for random effect", kk,
                        predefined ? " predefined" : " computed"));
  if (!predefined) {
    if (options.metafounder && pedigreelist.mf_gamma1 >= 0)
      lines.push_back(" ... with Meta-founder(s) - modified MEUWISSEN & LIU algorithm");
    else if (code == "SEX")
      lines.push_back(" ... X-linked effect - modified QUAAS algorithm");
    else if (code == "HIN" || options.quaasnrm)
      lines.push_back(" ... QUAAS algorithm");
    else if (options.meuwissen)
      lines.push_back(" ... MEUWISSEN & LIU algorithm");
    else
      lines.push_back(" ... TIER's algorithm ");
  }
  lines.push_back(lab_s("Covariance structure", "   " + code));
  lines.push_back(lab_i("No. of inbred animals", count));
  const int32_t nn = n - pedigreelist.nmfou;
  lines.push_back(lab_g("Average inbreeding coefficient", nn > 0 ? 100.0 * sum / nn : 0.0,
                        " (in %)"));
  if (count > 0)
    lines.push_back(lab_g("... amongst inbred animals", 100.0 * sumpos / count, " (in %)"));
  lines.push_back(" ");
  for (const auto& s : lines) {
    const std::string w = padto(s, errorlines_t::width);
    if (unit_isopen(9)) unit(9) << w << '\n';
    if (options.verbose) screen() << w << '\n';
  }
}

}  // namespace tvn
