// Inbreeding coefficients and Mendelian-sampling variances: Tier's algorithm
// and Meuwissen and Luo's, and their summary.
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "common/records.h"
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

void inbreed_bruce(int32_t p, int32_t n) {
  nnrminverse_t& nr = nnrminverse;
  if (nr.maxgen > 30) nr.maxgen = 30;
  if (nr.maxgen < 1) nr.maxgen = 1;
  const int64_t mglen = (int64_t{1} << nr.maxgen) + 24;
  nr.mglen = static_cast<int32_t>(mglen);

  std::vector<int32_t> marker, anc, sire, dam, lst;
  std::vector<double> x, dd, aii;
  std::vector<float> pw;
  try {
    marker.assign(n + 1, 0);
    anc.assign(n + 1, 0);
    sire.assign(n + 1, 0);
    dam.assign(n + 1, 0);
    x.assign(n + 1, 0.0);
    dd.assign(n + 1, 0.0);
    aii.assign(n + 1, 0.0);
    lst.assign(mglen + 1, 0);
    pw.assign(mglen + 1, 0.0f);
  } catch (const std::bad_alloc&) {
    stop_tag("alloc bruce");
  }
  // path weight of each list position: 0.5^g in generation g (positions
  // 2^g..2^(g+1)-1), for every position of the list, so that a short list
  // (small maxgen) never uses a position without its weight
  float wg = 1.0f;
  for (int g = 0; (int64_t{1} << g) <= mglen; ++g) {
    const int64_t lo = int64_t{1} << g, hi = std::min<int64_t>((int64_t{1} << (g + 1)) - 1, mglen);
    for (int64_t j = lo; j <= hi; ++j) pw[j] = wg;
    wg *= 0.5f;
  }

  for (int32_t i = 1; i <= n; ++i) {
    if (!options.terse && i % 25000 == 0) progress("inbreed : at", i, n);
    const int32_t s = parent(pedigreelist.jdwec, i, p), d = parent(pedigreelist.kdwec, i, p);
    sire[i] = s;
    dam[i] = d;
    dd[i] = 1.0 - (aii[s] + aii[d]) / 4.0;

    // every list position is one path from i to an ancestor, heap-numbered
    int32_t nanc = 0;
    lst[1] = i;
    int64_t last = 1;
    for (int64_t j = 1; j <= last; ++j) {
      const int32_t k = lst[j];
      lst[j] = 0;
      if (k == 0) continue;
      if (2 * j > mglen) bruce_stop(p, i, s, d);
      lst[2 * j] = sire[k];
      if (sire[k] > 0) last = 2 * j;
      if (2 * j + 1 > mglen) bruce_stop(p, i, s, d);
      lst[2 * j + 1] = dam[k];
      if (dam[k] > 0) last = 2 * j + 1;
      if (marker[k] != i) {
        marker[k] = i;
        anc[nanc++] = k;
      }
      x[k] += pw[j];
    }
    double a = 0;
    for (int32_t q = 0; q < nanc; ++q) {
      const int32_t k = anc[q];
      a += x[k] * x[k] * dd[k];
      x[k] = 0;
    }
    aii[i] = a;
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
  } catch (const std::bad_alloc&) {
    stop_tag("allfff");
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
