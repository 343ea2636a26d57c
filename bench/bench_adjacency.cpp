// The adjacency contribution of a relationship inverse, element by element
// against rows at a time, on a generated pedigree: the NRM inverse (in
// core) of an animal effect with nfit coefficients per animal, and the same
// inverse as a general inverse (sparse copy in core). Both paths must give
// one pattern; the ratio of their times is reported.
//
//   bench_adjacency [animals] [--nfit F] [--reps R]   (default 1000000, F = 2, R = 1)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/geninverse.h"
#include "common/levels.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/orders.h"
#include "common/pedigreelist.h"
#include "common/records.h"
#include "common/tryme.h"
#include "ordering/ordering.h"
#include "relinv/relinv.h"

using namespace tvn;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The lower triangle of the pattern of the NRM inverse of a random pedigree
// (founders without parents, then parents drawn among earlier animals):
// per row its columns, ascending, the diagonal included.
std::vector<std::vector<int32_t>> nrm_inverse_rows(int32_t n) {
  std::vector<std::vector<int32_t>> rows(static_cast<size_t>(n) + 1);
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const int32_t founders = std::max(1, n / 100);
  const auto link = [&](int32_t a, int32_t b) {
    if (a < 1 || b < 1) return;
    rows[static_cast<size_t>(std::max(a, b))].push_back(std::min(a, b));
  };
  for (int32_t i = 1; i <= n; ++i) {
    link(i, i);
    if (i <= founders) continue;
    const int32_t s = 1 + static_cast<int32_t>(next() % static_cast<uint64_t>(i - 1));
    const int32_t d = next() % 10 == 0 ? 0 : 1 + static_cast<int32_t>(next() % static_cast<uint64_t>(i - 1));
    link(i, s);
    link(i, d);
    if (d != s) link(s, d);
  }
  for (auto& r : rows) {
    std::sort(r.begin(), r.end());
    r.erase(std::unique(r.begin(), r.end()), r.end());
  }
  return rows;
}

void setup_effect(int32_t n, int32_t nfit, const std::string& code) {
  reset_records();
  options.batchrun = true;
  numbers.krand = 1;
  numbers.mfit = nfit;
  model.krfit.alloc_b(Bounds{0, 1});
  model.kovrnd.alloc(1);
  model.diagonal.alloc_b(Bounds{0, 1});
  model.semiprnd.alloc(1);
  model.krfit(1) = nfit;
  model.kovrnd(1) = code;
  levels.rn_nlev.alloc(1);
  levels.rn_nlev(1) = n;
  mudmap.rn_start.alloc(1);
  mudmap.rn_start(1) = 0;
  pedigreelist.iranno.alloc(1);
  pedigreelist.iranno(1) = 1;
  pedigreelist.nannew.alloc(1);
  pedigreelist.nannew(1) = n;
  geninverse.nrmcore.alloc(1);
  geninverse.gincore.alloc(1);
  const int64_t neq = int64_t{n} * nfit;
  orders.jeq.alloc(neq);
  for (int64_t e = 1; e <= neq; ++e) orders.jeq(e) = static_cast<int32_t>(e);
  numbers.nsrow = static_cast<int32_t>(neq);
}

// The rows into the in-core copy of an NRM inverse or of a general inverse.
void incore(const std::vector<std::vector<int32_t>>& rows, bool gin) {
  const int32_t n = static_cast<int32_t>(rows.size()) - 1;
  int64_t nz = 0;
  for (const auto& r : rows) nz += static_cast<int64_t>(r.size());
  auto& first = gin ? geninverse.cor_jfirst : nnrminverse.cor_ifirst;
  auto& col = gin ? geninverse.cor_jvcol : nnrminverse.cor_ivcol;
  auto& val = gin ? geninverse.cor_gzhz : nnrminverse.cor_zhz;
  first.alloc(n + 1, 1);
  col.alloc(std::max<int64_t>(nz, 1), 1);
  val.alloc(std::max<int64_t>(nz, 1), 1);
  int64_t p = 1;
  for (int32_t i = 1; i <= n; ++i) {
    first(i, 1) = static_cast<int32_t>(p);
    for (const int32_t c : rows[static_cast<size_t>(i)]) {
      col(p, 1) = c;
      val(p++, 1) = c == i ? 2.0 : -0.5;
    }
  }
  first(n + 1, 1) = static_cast<int32_t>(p);
  if (gin) {
    geninverse.gincore(1) = true;
    geninverse.ginno_den.alloc(1);
    geninverse.ginno_den(1) = 0;
    geninverse.ginno_spa.alloc(1);
    geninverse.ginno_spa(1) = 1;
  } else {
    geninverse.nrmcore(1) = true;
  }
}

// Time of covar2adjac and a checksum of the compressed pattern.
struct result_t {
  double seconds = 0;
  uint64_t sum = 0;
  int64_t count = 0;
};

result_t adjacency(int32_t neq, int64_t capacity) {
  alloc_lnklst(linked_list, neq + 1, capacity, false);
  int32_t c = 0;
  const double t0 = now();
  covar2adjac(false, 1, c);
  result_t r;
  r.seconds = now() - t0;
  adjacency_rows(linked_list, neq);
  for (int32_t i = 1; i <= neq; ++i)
    for (int64_t k = linked_list.ifirst(i); k < linked_list.ifirst(i + 1); ++k) {
      r.sum = r.sum * 1099511628211ULL + static_cast<uint64_t>(i) * 2654435761ULL + static_cast<uint64_t>(linked_list.ivcol(k));
      ++r.count;
    }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t n = 1000000, nfit = 2, reps = 1;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--nfit") && i + 1 < argc) nfit = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::atoi(argv[++i]);
    else n = std::atoi(argv[i]);
  }
  try {
    const auto rows = nrm_inverse_rows(n);
    int64_t nz = 0;
    for (const auto& r : rows) nz += static_cast<int64_t>(r.size());
    const int32_t neq = n * nfit;
    // room for the full pattern from the start: the store does not grow
    const int64_t capacity = nz * nfit * nfit + neq;
    std::printf("animals %d, coefficients per animal %d, elements of the inverse %lld, equations %d\n", n, nfit,
                static_cast<long long>(nz), neq);
    for (const std::string code : {"NRM", "GIN"}) {
      result_t best[2];
      for (int path = 0; path < 2; ++path) {
        best[path].seconds = 1e300;
        for (int r = 0; r < reps; ++r) {
          setup_effect(n, nfit, code);
          incore(rows, code == "GIN");
          (code == "NRM" ? tryme.nrm_trynew : tryme.gin_trynew) = path == 1;
          const result_t x = adjacency(neq, capacity);
          if (x.seconds < best[path].seconds) best[path] = x;
        }
      }
      std::printf("%s in core: element by element %.3f s, rows at a time %.3f s, ratio %.2f; pattern %s (%lld)\n",
                  code.c_str(), best[0].seconds, best[1].seconds, best[0].seconds / best[1].seconds,
                  best[0].sum == best[1].sum && best[0].count == best[1].count ? "equal" : "DIFFERS",
                  static_cast<long long>(best[0].count));
    }
  } catch (const tavrin_exit& e) {
    return e.status;
  }
  return 0;
}
