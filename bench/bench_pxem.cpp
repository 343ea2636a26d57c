// One joint PX-EM M-step (right-hand sides of both effects, the joint
// left-hand side, the solve) for a generated animal model with a permanent
// environmental effect: repeated records of most animals in herds, the
// animal effect with the relationship inverse.
//
//   bench_pxem [animals [records per animal]]     (default 100000 3)
//
// The storage is the pattern of the coefficient matrix itself in the order
// herds, animals, environments (no fill; a factor's fill adds only elements
// whose data part is zero, which the M-step passes over), the inverse
// filled with stand-in values: the figures time the M-step alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "common/estimates.h"
#include "common/fixparameters.h"
#include "common/levels.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/pxempc.h"
#include "common/records.h"
#include "common/solutions.h"
#include "mme_gen.h"
#include "pxem/pxem.h"

using namespace tvn;

int main(int argc, char** argv) {
  bench::mme_shape shape;
  shape.nanim = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int32_t nrec = argc > 2 ? std::atoi(argv[2]) : 3;
  const bench::mme_pedigree ped = bench::make_pedigree(shape);
  const int32_t na = shape.nanim, nh = shape.nherd;
  std::mt19937 rng(7u);
  std::uniform_real_distribution<double> u(0, 1);
  // animals with records: those of the later generations
  std::vector<int32_t> pe(na + 1, 0);
  int32_t npe = 0;
  for (int32_t a = na / shape.ngen + 1; a <= na; ++a) pe[a] = ++npe;
  const int32_t n = nh + na + npe, N = n + 1;
  const auto herd = [](int32_t h) { return h; };
  const auto anim = [&](int32_t a) { return nh + a; };
  const auto penv = [&](int32_t l) { return nh + na + l; };

  // data part and the relationship part, columns as maps below the diagonal
  std::vector<std::map<int32_t, double>> data(N + 1), coef(N + 1);
  std::vector<double> ddia(N + 1, 0.0), cdia(N + 1, 0.0), rhs(N + 1, 0.0);
  const auto add = [&](std::vector<std::map<int32_t, double>>& m, std::vector<double>& d, int32_t i, int32_t j, double v) {
    if (i == j) d[i] += v;
    else m[std::min(i, j)][std::max(i, j)] += v;
  };
  const double re = 1.0 / 4.0;
  for (int32_t a = 1; a <= na; ++a) {
    if (pe[a] == 0) continue;
    for (int32_t r = 0; r < nrec; ++r) {
      const int32_t h = 1 + static_cast<int32_t>(u(rng) * nh) % nh;
      const int32_t e[3] = {herd(h), anim(a), penv(pe[a])};
      const double y = 10.0 + u(rng);
      for (int32_t x = 0; x < 3; ++x) {
        rhs[e[x]] += re * y;
        for (int32_t z = 0; z <= x; ++z) {
          add(data, ddia, e[x], e[z], re);
          add(coef, cdia, e[x], e[z], re);
        }
      }
    }
  }
  for (int32_t a = 1; a <= na; ++a) {
    const int32_t par[3] = {a, ped.sire[a], ped.dam[a]};
    const double delta = 4.0 / (4.0 - (par[1] > 0) - (par[2] > 0)), w[3] = {1.0, -0.5, -0.5};
    for (int32_t x = 0; x < 3; ++x)
      for (int32_t z = 0; z <= x; ++z)
        if (par[x] > 0 && par[z] > 0) add(coef, cdia, anim(par[x]), anim(par[z]), delta * w[x] * w[z] * 2.0);
  }
  for (int32_t l = 1; l <= npe; ++l) cdia[penv(l)] += 1.0;
  for (int32_t i = 1; i <= n; ++i)
    if (rhs[i] != 0.0) coef[i][N] = 0.0;

  // the compressed storage: the coefficient pattern, the data copies in it
  factor_t f;
  f.nrows = N;
  f.ixvec1.alloc(N + 1);
  f.ixvec2.alloc(N + 1);
  int64_t nnz = 0;
  for (int32_t c = 1; c <= N; ++c) nnz += static_cast<int64_t>(coef[c].size());
  f.maxlnz = nnz;
  f.ixsub.alloc(std::max<int64_t>(nnz, 1));
  f.xspars.alloc(std::max<int64_t>(nnz, 1));
  f.foff.alloc(std::max<int64_t>(nnz, 1));
  f.dia.alloc(N);
  f.fdia.alloc(N);
  int64_t p = 1;
  for (int32_t c = 1; c <= N; ++c) {
    f.ixvec1(c) = f.ixvec2(c) = p;
    f.dia(c) = cdia[c] > 0 ? 1.0 / cdia[c] : 0.0;
    f.fdia(c) = ddia[c];
    for (const auto& [r, v] : coef[c]) {
      f.ixsub(p) = r;
      f.xspars(p) = 0.01 * v;
      const auto it = data[c].find(r);
      f.foff(p) = r == N ? rhs[c] : (it == data[c].end() ? 0.0 : it->second);
      ++p;
    }
  }
  f.ixvec1(N + 1) = f.ixvec2(N + 1) = p;

  // the model: one trait, herd, animal (NRM), permanent environment (IDE)
  reset_records();
  options.batchrun = true;
  options.pxem = true;
  auto& nb = numbers;
  nb.nq = 1;
  nb.krand = 2;
  nb.mfit = 1;
  nb.nsrow = N;
  nb.nfix.alloc(1);
  nb.nfix(1) = 1;
  nb.ncov.alloc(1);
  model.kkfit.alloc_b(Bounds{0, 2});
  model.krfit.alloc_b(Bounds{0, 2});
  model.kkfit.fill(1);
  model.krfit.fill(1);
  model.diagonal.alloc_b(Bounds{0, 2});
  model.kovrnd.alloc(2);
  model.kovrnd(1) = "NRM";
  model.kovrnd(2) = "IDE";
  model.mean.alloc(1);
  levels.rn_nlev.alloc(2);
  levels.rn_nlev(1) = na;
  levels.rn_nlev(2) = npe;
  levels.fx_nlev.alloc(1, 1);
  levels.fx_nlev(1, 1) = nh;
  mudmap.fx_start.alloc(1, 1);
  mudmap.cv_start.alloc(1, 1);
  mudmap.rn_start.alloc(2);
  mudmap.rn_start(1) = nh;
  mudmap.rn_start(2) = nh + na;
  mmequations.neq_mean.alloc(1);
  orders.ieqnew.alloc(n);
  for (int32_t e = 1; e <= n; ++e) orders.ieqnew(e) = e;
  auto& es = estimates;
  es.nparm = 3;
  es.nrparm = 1;
  es.parvec.alloc(3);
  es.parvec.fill(1.0);
  es.nnparm.alloc_b(Bounds{0, 2});
  es.nnparm.fill(1);
  es.index.alloc_b(Bounds{1, 1}, Bounds{0, 2});
  es.index.fill(1);
  solutions.solns.alloc_b(Bounds{0, n});
  for (int32_t e = 1; e <= n; ++e) solutions.solns(e) = u(rng) - 0.5;

  pxinput_t in;
  in.sp = &f;
  in.solns = &solutions.solns;
  in.nsrow = in.ndata = N;
  const auto t0 = std::chrono::steady_clock::now();
  collect_fxnos();
  const int32_t nc = set_ijndx(true, pxempc);
  pxempc.pxlhs.alloc(nc, nc);
  pxempc.pxrhs.alloc(nc);
  pxempc.alpha.alloc(1, 1);
  pxempc.hh.alloc(1, 1);
  for (int32_t i = 1; i <= 2; ++i) pxem_rhs(i, 1, 1, levels.rn_nlev(i), in, pxempc);
  pxem_lhs_all(in, pxempc);
  Mat<double> S1(1, 2), S2(1, 2);
  S1.fill(1.0);
  S2.fill(0.5);
  int32_t iparm = 1;
  bool near = false;
  pxem_solve_all(nc, 1, 2, iparm, S1, S2, near, false, pxempc);
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("animals %d, environments %d, records %lld, equations %d, stored elements %lld\n", na, npe,
              static_cast<long long>(npe) * nrec, n, static_cast<long long>(nnz));
  std::printf("joint M-step (2 right-hand sides, left-hand side, solve): %.3f s\n", sec);
  std::printf("level pairs a visit of all levels would look up: %.3g\n",
              static_cast<double>(na) * npe * 2 + static_cast<double>(na) * na + static_cast<double>(npe) * npe);
  return 0;
}
