// Ordering, symbolic factorisation and sparse inverse on the mixed model
// equations of generated animal models, beside CHOLMOD on the same matrix
// in the same run.
//
//   bench_ordering [equations ...] [--threads T] [--reps R] [--column]
//                  [--methods 0135] [--noinverse] [--inverse-amd] [--clustered T]
//                  [--cholmod AM] [--nodefault] [--adjfile FILE ...]
//                  [--metis o1,...,o8 ...]
//                                        (default 100000 1000000, T = 4, R = 1)
//
// For each size and each ordering method: the time of the ordering and of
// the symbolic factorisation, nnz(L) (diagonal included) and the flop count
// sum of squared column counts (CHOLMOD's measure), against
// cholmod_analyze (its default strategy). Then the supernodal inverse (and
// with --column the column-wise one) on the numeric factor of the default
// method's order, obtained from CHOLMOD with that order given, beside
// cholmod_factorize with CHOLMOD's own and with that order. The best of R
// repetitions is reported. Threads: the BLAS kernels of both codes.
// --methods: only the methods of these indices (digits, or comma-separated
// indices; and the default one, unless
// --nodefault);
// --noinverse: orderings only (no numeric factorisation); --inverse-amd: the inverse on the factor of
// the AMD order instead of the default method's; --clustered T: the pattern of
// a herd-clustered pedigree with T traits (clustered_mme) instead of mme_gen's,
// whose herds mix the whole pedigree and fill in far more than real data;
// --cholmod A, M or AM (with --noinverse): only CHOLMOD's one-method analyses
// named (AMD, METIS), the better of them the unit, instead of its default;
// --adjfile FILE: the pattern of the equations of a tavrin run, its
// "adjacency.bin" (written by the set-up, "--setup"), instead of a generated
// one (the option may be given once per file, in the order they are run);
// --metis o1,...,o8: one more METIS method with this option vector (the
// layout of the orders record; may be given several times). Methods are
// indexed in the order listed, the default next, the --metis ones last.
#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/extlibs.h"
#include "common/factor.h"
#include "common/messages.h"
#include "common/orders.h"
#include "common/recfile.h"
#include "common/records.h"
#include "common/units.h"
#include "mme_gen.h"
#include "ordering/ordering.h"

using namespace tvn;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// best time of reps runs of f (setup not timed)
double best_of(int reps, const std::function<void()>& setup, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    setup();
    const double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
  return best;
}

// Both triangles without the diagonal, 1-based rows, with room for the
// orderings that work in place (as the adjacency build leaves it).
void to_adjacency(const symsparse_t& a, Vec<int32_t>& xadj, Vec<int32_t>& adjncy) {
  const int32_t n = a.n;
  std::vector<int64_t> deg(static_cast<size_t>(n) + 1, 0);
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p)
      if (a.rowind[p] != j) {
        ++deg[static_cast<size_t>(a.rowind[p])];
        ++deg[static_cast<size_t>(j)];
      }
  xadj.alloc(n + 1);
  int64_t at = 1;
  for (int32_t v = 0; v < n; ++v) {
    xadj(v + 1) = static_cast<int32_t>(at);
    at += deg[static_cast<size_t>(v)];
  }
  xadj(n + 1) = static_cast<int32_t>(at);
  adjncy.alloc(at - 1 + 2 * int64_t{n});
  std::vector<int64_t> fill(static_cast<size_t>(n));
  for (int32_t v = 0; v < n; ++v) fill[static_cast<size_t>(v)] = xadj(v + 1);
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p) {
      const int32_t i = a.rowind[p];
      if (i == j) continue;
      adjncy(fill[static_cast<size_t>(i)]++) = j + 1;
      adjncy(fill[static_cast<size_t>(j)]++) = i + 1;
    }
}

struct method {
  const char* name;
  int32_t type, amdopt;
  int32_t metis[8];
};

// the option vectors of --metis, and the names of their methods
std::vector<std::array<int32_t, 8>> extra_metis;
std::deque<std::string> extra_names;

struct result {
  double t_order = 0, t_symb = 0, t_post = 0, t_count = 0, count_ops = 0, lnz = 0, fl = 0;
  orders_t o;
  factor_t f;
};

result run_method(const method& m, int32_t n, const Vec<int32_t>& xadj0,
                  const Vec<int32_t>& adj0, int reps) {
  result r;
  Vec<int32_t> xadj, adj;
  r.t_order = best_of(
      reps,
      [&] {
        xadj = xadj0;
        adj = adj0;
        r.o = orders_t{};
        r.o.order_type = m.type;
        r.o.iamdopt = m.amdopt;
        for (int k = 0; k < 8; ++k) r.o.metis_opts(k + 1) = m.metis[k];
        r.o.ivperm.alloc(n + 1);
        r.o.invprm.alloc(n + 1);
        r.o.ieqnew.alloc(n);
      },
      [&] {
        int64_t nofsub = 0;
        find_order(n, xadj, adj, r.o, nofsub);
      });
  // the postorder of the order's elimination tree (the run's, before its
  // symbolic factorisation), on a copy of the order
  Vec<int32_t> pp, ip;
  r.t_post = best_of(
      reps,
      [&] {
        pp = r.o.ivperm;
        ip = r.o.invprm;
      },
      [&] { postorder_etree(n, xadj0, adj0, pp, ip); });
  // the operation count of the order from its column counts alone (the
  // default's check of its METIS order against AMD)
  r.t_count = best_of(
      reps, [] {}, [&] { r.count_ops = order_opcount(n, xadj0, adj0, r.o.ivperm, r.o.invprm); });
  // subscript room: an estimate, doubled until the structure fits
  int64_t cap = std::min<int64_t>(2 * adj0.size() + 10 * int64_t{n}, 2147483646);
  for (;;) {
    try {
      r.t_symb = best_of(
          reps,
          [&] {
            r.f = factor_t{};
            r.f.ixsub.alloc(cap);
            r.f.maxsub = cap;
          },
          [&] {
            int32_t status = 0;
            ssmbfct(n, xadj0, adj0, r.o.ivperm, r.o.invprm, r.f, status);
          });
      break;
    } catch (const tavrin_exit&) {
      if (cap >= 2147483646) throw;
      cap = std::min<int64_t>(2 * cap, 2147483646);
    }
  }
  for (int32_t j = 1; j <= n; ++j) {
    const double c = static_cast<double>(r.f.ixvec1(j + 1) - r.f.ixvec1(j)) + 1.0;
    r.lnz += c;
    r.fl += c * c;
  }
  return r;
}

cholmod_sparse* to_cholmod(const symsparse_t& a, cholmod_common* c) {
  cholmod_sparse* A = cholmod_allocate_sparse(a.n, a.n, static_cast<size_t>(a.nnz()), 1, 1, -1,
                                              CHOLMOD_REAL, c);
  auto* p = static_cast<int*>(A->p);
  auto* i = static_cast<int*>(A->i);
  auto* x = static_cast<double*>(A->x);
  for (int32_t j = 0; j <= a.n; ++j) p[j] = static_cast<int>(a.colptr[j]);
  std::copy(a.rowind.begin(), a.rowind.end(), i);
  std::copy(a.val.begin(), a.val.end(), x);
  return A;
}

// The pattern of an animal model whose animals stay in their herds: dams of
// the same herd, sires from a pool of AI sires of the previous generation
// (400 a generation) or a bull of the herd (a fifth), one record per animal
// with herd-generation (100 animals a level) and sex fixed; t traits with
// full blocks. Values: -1 off the
// diagonal, the degree plus one on it (positive definite).
symsparse_t clustered_mme(int32_t target, int32_t t, uint32_t seed) {
  const int32_t ngen = 10, nsire = 400;
  const int32_t nanim = std::max(1000, target / t - target / t / 100 - 1);
  const int32_t nherd = std::max(10, nanim / 1000);  // 100 animals a generation in a herd
  const int32_t nhg = nherd * ngen, nfix = nhg + 1;
  const int32_t neq = (nfix + nanim) * t;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int32_t> herd(static_cast<size_t>(nanim) + 1);
  std::vector<uint8_t> male(static_cast<size_t>(nanim) + 1);
  // females and males of the previous generation, by herd
  std::vector<std::vector<int32_t>> fem(static_cast<size_t>(nherd) + 1), mal(fem), nfem(fem), nmal(fem);
  std::vector<int32_t> pool, npool;
  std::vector<uint64_t> edges;  // (lower, upper) level pairs, 0-based levels
  edges.reserve(static_cast<size_t>(nanim) * 5);
  const auto edge = [&](int32_t a, int32_t b) {
    if (a == b) return;
    if (a > b) std::swap(a, b);
    edges.push_back(static_cast<uint64_t>(a) << 32 | static_cast<uint32_t>(b));
  };
  const int32_t per = std::max(1, nanim / ngen);
  for (int32_t i = 1; i <= nanim; ++i) {
    if (i > 1 && (i - 1) % per == 0) {
      fem.swap(nfem);
      mal.swap(nmal);
      for (auto& v : nfem) v.clear();
      for (auto& v : nmal) v.clear();
      pool.clear();
      std::sample(npool.begin(), npool.end(), std::back_inserter(pool), nsire, rng);
      npool.clear();
    }
    const int32_t h = 1 + static_cast<int32_t>(u(rng) * nherd) % nherd;
    herd[static_cast<size_t>(i)] = h;
    male[static_cast<size_t>(i)] = u(rng) < 0.5;
    (male[static_cast<size_t>(i)] ? nmal : nfem)[static_cast<size_t>(h)].push_back(i);
    if (male[static_cast<size_t>(i)]) npool.push_back(i);
    const int32_t lev = nfix + i - 1, hg = std::min((i - 1) / per, ngen - 1) * nherd + h - 1;
    edge(lev, hg);  // herd-generation
    if (male[static_cast<size_t>(i)]) {
      edge(lev, nhg);  // sex
      edge(hg, nhg);
    }
    int32_t sire = 0, dam = 0;
    const auto& f = fem[static_cast<size_t>(h)];
    const auto& m = mal[static_cast<size_t>(h)];
    if (!f.empty() && u(rng) < 0.9) dam = f[static_cast<size_t>(u(rng) * f.size()) % f.size()];
    if (u(rng) < 0.8 && !pool.empty()) sire = pool[static_cast<size_t>(u(rng) * pool.size()) % pool.size()];
    else if (!m.empty() && u(rng) < 0.9) sire = m[static_cast<size_t>(u(rng) * m.size()) % m.size()];
    if (sire) edge(lev, nfix + sire - 1);
    if (dam) edge(lev, nfix + dam - 1);
    if (sire && dam) edge(nfix + sire - 1, nfix + dam - 1);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // levels to equations: t per level, full blocks; columns by the lower level
  const int32_t nlev = nfix + nanim;
  std::vector<int64_t> deg(static_cast<size_t>(nlev), 0), cnt(static_cast<size_t>(nlev) + 1, 0);
  for (const uint64_t e : edges) {
    ++deg[e >> 32];
    ++deg[e & 0xffffffffu];
    ++cnt[(e >> 32) + 1];
  }
  for (int32_t l = 0; l < nlev; ++l) cnt[static_cast<size_t>(l) + 1] += cnt[static_cast<size_t>(l)];
  symsparse_t a;
  a.n = neq;
  a.colptr.assign(static_cast<size_t>(neq) + 1, 0);
  // column (level l, trait k): rows l's own traits k..t-1, then t per upper level
  for (int32_t l = 0; l < nlev; ++l) {
    const int64_t up = cnt[static_cast<size_t>(l) + 1] - cnt[static_cast<size_t>(l)];
    for (int32_t k = 0; k < t; ++k) {
      const int64_t j = int64_t{l} * t + k;
      a.colptr[static_cast<size_t>(j) + 1] = a.colptr[static_cast<size_t>(j)] + (t - k) + up * t;
    }
  }
  a.rowind.resize(static_cast<size_t>(a.colptr.back()));
  a.val.resize(a.rowind.size());
  for (int32_t l = 0; l < nlev; ++l) {
    for (int32_t k = 0; k < t; ++k) {
      int64_t q = a.colptr[static_cast<size_t>(l) * t + k];
      for (int32_t kk = k; kk < t; ++kk) {
        a.rowind[static_cast<size_t>(q)] = l * t + kk;
        a.val[static_cast<size_t>(q++)] = kk == k ? static_cast<double>(deg[static_cast<size_t>(l)] + 1) * t : -0.5;
      }
      for (int64_t e = cnt[static_cast<size_t>(l)]; e < cnt[static_cast<size_t>(l) + 1]; ++e) {
        const int32_t v = static_cast<int32_t>(edges[static_cast<size_t>(e)] & 0xffffffffu);
        for (int32_t kk = 0; kk < t; ++kk) {
          a.rowind[static_cast<size_t>(q)] = v * t + kk;
          a.val[static_cast<size_t>(q++)] = -1.0 / t;
        }
      }
    }
  }
  return a;
}

// The pattern held by a run's "adjacency.bin": the lower triangle of the
// equations by rows in the linked form of the row-linked store (heads, links
// and columns in blocks), read into columns. Values as clustered_mme's: -1
// off the diagonal, the degree plus one on it.
symsparse_t read_adjfile(const std::string& path) {
  RecReader r(path);
  const auto stop = [&](const char* what) {
    std::fprintf(stderr, "\"%s\": %s\n", path.c_str(), what);
    std::exit(1);
  };
  if (!r.next() || r.left() != 36) stop("no header of an adjacency file");
  int32_t h[9];
  r.get(h, 9);
  const int32_t n = h[1];  // rows of the store
  if (!r.next()) stop("no flags");  // the equations' flags, not needed here
  std::vector<std::byte> heads_rec;
  if (!r.read(heads_rec)) stop("no heads");
  if (!r.next()) stop("no counts");
  int64_t nz = 0, chunk = 0, width = 4;
  if (r.left() == 12) {
    nz = r.get<int32_t>();
    r.get<int32_t>();
    chunk = r.get<int32_t>();
  } else {
    width = 8;
    nz = r.get<int64_t>();
    r.get<int64_t>();
    chunk = r.get<int64_t>();
  }
  // integers of one record, 32 or 64 bits wide by its length
  const auto ints = [&](std::span<const std::byte> b, int64_t count, std::vector<int64_t>& out) {
    const size_t w = b.size() == static_cast<size_t>(count) * 4 ? 4 : 8;
    if (b.size() != static_cast<size_t>(count) * w) stop("record of the wrong length");
    for (int64_t k = 0; k < count; ++k) {
      if (w == 4) {
        int32_t v;
        std::memcpy(&v, b.data() + k * 4, 4);
        out.push_back(v);
      } else {
        int64_t v;
        std::memcpy(&v, b.data() + k * 8, 8);
        out.push_back(v);
      }
    }
  };
  std::vector<int64_t> heads, links, cols;
  ints(heads_rec, static_cast<int64_t>(heads_rec.size() / static_cast<size_t>(width)), heads);
  if (static_cast<int64_t>(heads.size()) < n) stop("fewer heads than rows");
  links.reserve(static_cast<size_t>(nz));
  cols.reserve(static_cast<size_t>(nz));
  for (auto* v : {&links, &cols})
    for (int64_t p = 0; p < nz; p += chunk) {
      if (!r.next()) stop("file ends early");
      ints(r.record(), std::min(chunk, nz - p), *v);
    }
  // lower triangle by columns: element (row i, column c <= i) in column c
  std::vector<int64_t> cnt(static_cast<size_t>(n) + 1, 0), deg(static_cast<size_t>(n), 0);
  for (int32_t i = 1; i <= n; ++i)
    for (int64_t e = heads[static_cast<size_t>(i - 1)]; e != 0; e = links[static_cast<size_t>(e - 1)]) {
      const int64_t c = cols[static_cast<size_t>(e - 1)];
      if (c < 1 || c > i) stop("column out of range");
      if (c == i) continue;
      ++cnt[static_cast<size_t>(c)];
      ++deg[static_cast<size_t>(c - 1)];
      ++deg[static_cast<size_t>(i - 1)];
    }
  symsparse_t a;
  a.n = n;
  a.colptr.assign(static_cast<size_t>(n) + 1, 0);
  for (int32_t j = 0; j < n; ++j)
    a.colptr[static_cast<size_t>(j) + 1] = a.colptr[static_cast<size_t>(j)] + 1 + cnt[static_cast<size_t>(j) + 1];
  a.rowind.resize(static_cast<size_t>(a.colptr.back()));
  a.val.resize(a.rowind.size());
  std::vector<int64_t> fill(a.colptr.begin(), a.colptr.end() - 1);
  for (int32_t j = 0; j < n; ++j) {
    a.rowind[static_cast<size_t>(fill[static_cast<size_t>(j)])] = j;
    a.val[static_cast<size_t>(fill[static_cast<size_t>(j)]++)] = static_cast<double>(deg[static_cast<size_t>(j)] + 1);
  }
  // rows ascend, so each column's rows come out ascending
  for (int32_t i = 1; i <= n; ++i)
    for (int64_t e = heads[static_cast<size_t>(i - 1)]; e != 0; e = links[static_cast<size_t>(e - 1)]) {
      const int64_t c = cols[static_cast<size_t>(e - 1)];
      if (c == i) continue;
      const int64_t q = fill[static_cast<size_t>(c - 1)]++;
      a.rowind[static_cast<size_t>(q)] = i - 1;
      a.val[static_cast<size_t>(q)] = -1.0;
    }
  return a;
}

// --methods: digits "0135", or indices separated by commas ("1,9,10")
bool method_listed(const std::string& only, size_t k) {
  if (only.find(',') == std::string::npos) return only.find(std::to_string(k)) != std::string::npos;
  std::stringstream ss(only);
  for (std::string item; std::getline(ss, item, ',');)
    if (!item.empty() && std::stoul(item) == k) return true;
  return false;
}

void bench_size(int32_t target, int reps, bool column, const std::string& only, bool inverse,
                bool inverse_amd, int32_t clustered, const std::string& cholmod_only,
                const std::string& adjfile, bool with_default) {
  double t0 = now();
  symsparse_t a;
  if (!adjfile.empty()) {
    a = read_adjfile(adjfile);
    std::printf("\n=== %d equations of \"%s\", nnz(tril A) = %lld, read in %.1f s\n", a.n,
                adjfile.c_str(), static_cast<long long>(a.nnz()), now() - t0);
  } else if (clustered > 0) {
    a = clustered_mme(target, clustered, 20261219u);
    std::printf("\n=== %d equations (herd-clustered pedigree, %d trait(s)), nnz(tril A) = %lld, generated in "
                "%.1f s\n", a.n, clustered, static_cast<long long>(a.nnz()), now() - t0);
  } else {
    bench::mme_shape s;
    s.nherd = std::max(10, target / 200);
    s.ngen = 10;
    s.nanim = target - s.nherd - 1;
    a = bench::make_mme(s);
    std::printf("\n=== %d equations (%d animals, %d herds), nnz(tril A) = %lld, generated in %.1f s\n",
                a.n, s.nanim, s.nherd, static_cast<long long>(a.nnz()), now() - t0);
  }
  const int32_t n = a.n;
  Vec<int32_t> xadj, adj;
  to_adjacency(a, xadj, adj);
  {
    // the rows METIS's pruning orders last, a dense block of k^2/2 entries
    const double entries = static_cast<double>(xadj(n + 1) - 1);
    std::printf("rows pruned by METIS (dense block entries / structure entries):");
    for (int32_t pf : {50, 100, 200, 400, 1000}) {
      const double k = static_cast<double>(metis_pruned_rows(n, xadj, pf));
      std::printf("  %d: %.0f (%.3g)", pf, k, k * k / 2 / entries);
    }
    std::printf("\n");
  }

  // the method the ordering driver picks by default for this size
  const int32_t m5[8] = {3, 1, 2, 1, 0, 1, 0, 5}, m10[8] = {3, 1, 2, 1, 0, 1, 0, 10},
                m11[8] = {3, 3, 1, 2, 0, 1, 0, 11};
  std::vector<method> methods = {{"GENMMD", 1, 0, {}},
                                 {"AMD", 2, 0, {}},
                                 {"AMD dense rows first (amdbar)", 2, 1, {}},
                                 {"METIS 5 separators", 3, 0, {}},
                                 {"METIS 10 separators", 3, 0, {}},
                                 {"METIS 11 sep. (SHEM, 1-sided)", 3, 0, {}},
                                 {"METIS 1 separator", 3, 0, {3, 1, 2, 1, 0, 1, 0, 1}},
                                 {"METIS 5 sep., pruning 50", 3, 0, {3, 1, 2, 1, 0, 1, 50, 5}},
                                 {"METIS 1 sep., pruning 50", 3, 0, {3, 1, 2, 1, 0, 1, 50, 1}},
                                 {"METIS 1 sep., SHEM, pruning 50", 3, 0, {3, 3, 2, 1, 0, 1, 50, 1}},
                                 {"METIS 5 sep., pruning 200", 3, 0, {3, 1, 2, 1, 0, 1, 200, 5}},
                                 {"METIS 1 sep., pruning 200", 3, 0, {3, 1, 2, 1, 0, 1, 200, 1}},
                                 {"METIS 1 sep., pruning 1000", 3, 0, {3, 1, 2, 1, 0, 1, 1000, 1}},
                                 {"METIS 1 sep., pruning 100", 3, 0, {3, 1, 2, 1, 0, 1, 100, 1}},
                                 {"METIS 5 sep., pruning 100", 3, 0, {3, 1, 2, 1, 0, 1, 100, 5}}};
  {
    // the method chosen by default
    orders_t o;
    default_order_method(n, false, 600000, o);
    method d{"default", o.order_type, 0, {}};
    for (int k = 0; k < 8; ++k) d.metis[k] = o.metis_opts(k + 1);
    methods.push_back(d);
  }
  std::memcpy(methods[3].metis, m5, sizeof m5);
  std::memcpy(methods[4].metis, m10, sizeof m10);
  std::memcpy(methods[5].metis, m11, sizeof m11);
  const int dflt = static_cast<int>(methods.size()) - 1;
  for (const auto& e : extra_metis) {
    char name[128];
    std::snprintf(name, sizeof name, "METIS %d %d %d %d %d %d %d %d", e[0], e[1], e[2], e[3], e[4], e[5],
                  e[6], e[7]);
    extra_names.emplace_back(name);
    method x{extra_names.back().c_str(), 3, 0, {}};
    std::copy(e.begin(), e.end(), x.metis);
    methods.push_back(x);
  }

  cholmod_common c;
  cholmod_start(&c);
  cholmod_sparse* A = to_cholmod(a, &c);
  cholmod_factor* L = nullptr;
  // its default strategy (AMD, METIS where AMD fills much), or with
  // --cholmod only the one-method analyses named there
  const bool whole = cholmod_only.empty() || inverse;
  const double t_an = whole ? best_of(
      reps, [&] { if (L) cholmod_free_factor(&L, &c); }, [&] { L = cholmod_analyze(A, &c); }) : 0.0;
  double ch_lnz = c.lnz, ch_fl = c.fl;
  const int sel = c.selected;
  const int sel_ord = whole ? c.method[sel].ordering : -1;
  // the numeric factor only where the inverse is measured (at 10^7
  // equations it would not fit)
  const double t_fac = inverse ? best_of(reps, [] {}, [&] { cholmod_factorize(A, L, &c); }) : 0.0;
  cholmod_free_factor(&L, &c);
  if (whole)
    std::printf("CHOLMOD analyze %.3f s (ordering %s), nnz(L) %.0f, flops %.4g; factorize %.3f s\n",
                t_an, sel_ord == CHOLMOD_AMD ? "AMD" : sel_ord == CHOLMOD_METIS ? "METIS" : "other",
                ch_lnz, ch_fl, t_fac);
  // cholmod_analyze with one ordering each: the faster is the unit of the
  // large-size goal
  double t_an1[2] = {1e300, 1e300};
  bool done1[2] = {false, false};
  for (int k = 0; k < 2; ++k) {
    if (!cholmod_only.empty() && cholmod_only.find(k == 0 ? 'A' : 'M') == std::string::npos) continue;
    cholmod_common c1;
    cholmod_start(&c1);
    c1.nmethods = 1;
    c1.method[0].ordering = k == 0 ? CHOLMOD_AMD : CHOLMOD_METIS;
    c1.postorder = 1;
    cholmod_factor* L1 = nullptr;
    t_an1[k] = best_of(reps, [&] { if (L1) cholmod_free_factor(&L1, &c1); }, [&] { L1 = cholmod_analyze(A, &c1); });
    // an analysis that stops (its supernodal structure too large to index)
    // counts its fill but is no unit of time: it did not complete
    done1[k] = L1 != nullptr && c1.status >= 0;
    std::printf("CHOLMOD analyze with %s only %.3f s, nnz(L) %.0f%s\n", k == 0 ? "AMD" : "METIS", t_an1[k],
                c1.lnz, done1[k] ? "" : " (did not complete)");
    if (!whole && (ch_lnz <= 0 || c1.lnz < ch_lnz)) {
      ch_lnz = c1.lnz;  // the better of those run: the unit of the columns below
      ch_fl = c1.fl;
    }
    cholmod_free_factor(&L1, &c1);
    cholmod_finish(&c1);
    std::fflush(stdout);
  }
  // the faster of those that completed (of both when neither did)
  const double t_fast = done1[0] == done1[1] ? std::min(t_an1[0], t_an1[1]) : done1[0] ? t_an1[0] : t_an1[1];
  const double t_unit = whole ? t_an : t_fast;

  std::printf("%-32s %9s %9s %9s %8s %13s %8s %11s %7s\n", "method", "order s", "symb s",
              "total s", "/analyze", "nnz(L)", "/CHOLMOD", "flops", "/CHOLMOD");
  std::vector<result> res(methods.size());
  for (const auto& m : methods) {
    const size_t k = static_cast<size_t>(&m - methods.data());
    if (!only.empty() && !method_listed(only, k) &&
        (k != static_cast<size_t>(dflt) || !with_default))
      continue;
    res[k] = run_method(m, n, xadj, adj, reps);
    const result& r = res[k];
    const double tot = r.t_order + r.t_symb;
    std::string name = m.name;
    if (k == static_cast<size_t>(dflt))
      name += m.type == 1 ? " (GENMMD)" : m.type == 2 ? " (AMD)" : " (METIS " + std::to_string(m.metis[7]) + " sep.)";
    std::printf("%-32s %9.3f %9.3f %9.3f %8.2f %13.0f %8.3f %11.4g %7.3f\n", name.c_str(),
                r.t_order, r.t_symb, tot, tot / t_unit, r.lnz, r.lnz / ch_lnz, r.fl, r.fl / ch_fl);
    std::printf("%-32s postorder of the elimination tree %.3f s = %.2f of cholmod_analyze\n", "", r.t_post,
                r.t_post / t_unit);
    // CHOLMOD's elimination tree and column counts of the same order
    // (simplicial analysis of the order given, not postordered)
    {
      cholmod_common cg;
      cholmod_start(&cg);
      cg.nmethods = 1;
      cg.method[0].ordering = CHOLMOD_GIVEN;
      cg.postorder = 0;
      cg.supernodal = CHOLMOD_SIMPLICIAL;
      std::vector<int> perm(static_cast<size_t>(n));
      for (int32_t k = 0; k < n; ++k) perm[static_cast<size_t>(k)] = r.o.ivperm(k + 1) - 1;
      cholmod_factor* Lg = nullptr;
      const double t_cc = best_of(
          reps, [&] { if (Lg) cholmod_free_factor(&Lg, &cg); },
          [&] { Lg = cholmod_analyze_p(A, perm.data(), nullptr, 0, &cg); });
      std::printf("%-32s operation count from column counts %.3f s = %.2f of CHOLMOD's counts of the order "
                  "(%.3f s)%s\n",
                  "", r.t_count, r.t_count / t_cc, t_cc, r.count_ops == factor_opcount(r.f, n) ? "" : " DIFFERS");
      cholmod_free_factor(&Lg, &cg);
      cholmod_finish(&cg);
    }
    std::fflush(stdout);
  }
  if (res[static_cast<size_t>(dflt)].lnz <= 0) {
    cholmod_free_sparse(&A, &c);
    cholmod_finish(&c);
    return;
  }
  double best_amd_metis = 1e300;
  for (size_t k = 0; k < res.size(); ++k)
    if (res[k].lnz > 0 && methods[k].type != 1) best_amd_metis = std::min(best_amd_metis, res[k].lnz);
  std::printf("default: nnz(L) / best of AMD and METIS = %.3f; time / cholmod_analyze = %.2f; ordering / "
              "faster completed one-method cholmod_analyze = %.2f (goal <= 1)\n",
              res[static_cast<size_t>(dflt)].lnz / best_amd_metis,
              (res[static_cast<size_t>(dflt)].t_order + res[static_cast<size_t>(dflt)].t_symb) / t_unit,
              res[static_cast<size_t>(dflt)].t_order / t_fast);

  if (!inverse) {
    cholmod_free_sparse(&A, &c);
    cholmod_finish(&c);
    return;
  }
  // numeric factor of the default order (CHOLMOD, order given, no
  // postordering), into our storage
  // the factor of the default order, or of AMD's with --inverse-amd
  result& r = res[static_cast<size_t>(inverse_amd ? 1 : dflt)];
  for (size_t k = 0; k < res.size(); ++k)
    if (&res[k] != &r) res[k] = result{};
  {
    int64_t big_nb = 0, big_ni = 0;
    for (int32_t k = 1; k <= r.f.nnode; ++k) {
      const int32_t last = r.f.inode(k);
      big_nb = std::max<int64_t>(big_nb, last - r.f.inode(k + 1));
      big_ni = std::max<int64_t>(big_ni, r.f.ixvec1(last + 1) - r.f.ixvec1(last));
    }
    std::printf("inverse on the factor of %s: nnz(L) %.0f, largest supernode %lld columns, most rows "
                "below one %lld\n", inverse_amd ? "AMD" : "the default method", r.lnz,
                static_cast<long long>(big_nb), static_cast<long long>(big_ni));
  }
  std::vector<int> perm(static_cast<size_t>(n));
  for (int32_t k = 1; k <= n; ++k) perm[static_cast<size_t>(k - 1)] = r.o.ivperm(k) - 1;
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_GIVEN;
  c.postorder = 0;
  c.supernodal = CHOLMOD_SUPERNODAL;
  L = cholmod_analyze_p(A, perm.data(), nullptr, 0, &c);
  std::printf("CHOLMOD on this order: %.0f values in its supernodes\n", static_cast<double>(L->xsize));
  std::fflush(stdout);
  const double t_fac2 = best_of(reps, [] {}, [&] { cholmod_factorize(A, L, &c); });
  const auto* lperm = static_cast<const int*>(L->Perm);
  for (int32_t k = 0; k < n; ++k)
    if (lperm[k] != perm[static_cast<size_t>(k)]) {
      std::printf("CHOLMOD changed the given order\n");
      std::exit(1);
    }
  // the supernodal factor into our storage (its relaxed supernodes hold
  // zeros outside our pattern)
  factor_t& f = r.f;
  f.dia.alloc(n);
  f.xspars.alloc(std::max<int64_t>(f.maxlnz, 1));
  double outside = 0;
  {
    const auto* super = static_cast<const int*>(L->super);
    const auto* pi = static_cast<const int*>(L->pi);
    const auto* px = static_cast<const int*>(L->px);
    const auto* ls = static_cast<const int*>(L->s);
    const auto* lx = static_cast<const double*>(L->x);
    for (size_t sn = 0; sn < L->nsuper; ++sn) {
      const int k1 = super[sn], k2 = super[sn + 1], nr = pi[sn + 1] - pi[sn];
      for (int j = k1; j < k2; ++j) {
        const double* colv = lx + px[sn] + static_cast<int64_t>(j - k1) * nr;
        for (int q = j - k1; q < nr; ++q) {
          const int i = ls[pi[sn] + q];
          if (i == j) {
            f.dia(j + 1) = colv[q];
            continue;
          }
          const int64_t pos = factor_pos(f, i + 1, j + 1);
          if (pos > 0) f.xspars(pos) = colv[q];
          else outside = std::max(outside, std::abs(colv[q]));
        }
      }
    }
  }
  if (outside > 0) std::printf("factor entries outside the pattern: %g\n", outside);
  // a few diagonal elements of the inverse by solves, to check the result
  std::vector<int32_t> probe = {1, n / 3, n / 2, n - 1, n};
  std::vector<double> want;
  for (const int32_t k : probe) {
    cholmod_dense* e = cholmod_zeros(n, 1, CHOLMOD_REAL, &c);
    static_cast<double*>(e->x)[perm[static_cast<size_t>(k - 1)]] = 1.0;
    cholmod_dense* x = cholmod_solve(CHOLMOD_A, L, e, &c);
    want.push_back(static_cast<double*>(x->x)[perm[static_cast<size_t>(k - 1)]]);
    cholmod_free_dense(&e, &c);
    cholmod_free_dense(&x, &c);
  }
  cholmod_free_factor(&L, &c);
  cholmod_free_sparse(&A, &c);
  // with one repetition and no column-wise inverse the factor is inverted in place
  const bool keep = reps > 1 || column;
  factor_t work;
  factor_t& z = keep ? work : f;
  const double t_inv = best_of(reps, [&] { if (keep) work = f; }, [&] { takainv_nodes(z, n, 0, nullptr); });
  double err = 0;
  for (size_t k = 0; k < probe.size(); ++k)
    err = std::max(err, std::abs(z.dia(probe[k]) - want[k]) / std::abs(want[k]));
  int32_t largest = 0;
  for (int32_t k = 1; k <= z.nnode; ++k) largest = std::max(largest, z.inode(k) - z.inode(k + 1));
  std::printf("factorize on this order %.3f s; supernodal inverse %.3f s = %.2f x factorize (own order "
              "%.2f x); %d supernodes, largest %d; rel. error of probed diagonals %.1e\n",
              t_fac2, t_inv, t_inv / t_fac2, t_inv / t_fac, z.nnode, largest, err);
  if (column) {
    const double t_col = best_of(reps, [&] { work = f; }, [&] { takaha_inverse(work, n, 0, nullptr); });
    double err2 = 0;
    for (size_t k = 0; k < probe.size(); ++k)
      err2 = std::max(err2, std::abs(work.dia(probe[k]) - want[k]) / std::abs(want[k]));
    std::printf("column-wise inverse %.3f s = %.2f x factorize; rel. error %.1e\n", t_col,
                t_col / t_fac2, err2);
  }
  std::fflush(stdout);
  cholmod_finish(&c);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int32_t> sizes;
  int threads = 4, reps = 1;
  bool column = false, inverse = true, inverse_amd = false, with_default = true;
  std::string only;
  int32_t clustered = 0;
  std::string cholmod_only;
  std::vector<std::string> adjfiles;
  for (int k = 1; k < argc; ++k) {
    const std::string s = argv[k];
    if (s == "--threads" && k + 1 < argc) threads = std::atoi(argv[++k]);
    else if (s == "--reps" && k + 1 < argc) reps = std::atoi(argv[++k]);
    else if (s == "--column") column = true;
    else if (s == "--noinverse") inverse = false;
    else if (s == "--inverse-amd") inverse_amd = true;
    else if (s == "--methods" && k + 1 < argc) only = argv[++k];
    else if (s == "--clustered" && k + 1 < argc) clustered = std::atoi(argv[++k]);
    else if (s == "--cholmod" && k + 1 < argc) cholmod_only = argv[++k];
    else if (s == "--adjfile" && k + 1 < argc) adjfiles.push_back(argv[++k]);
    else if (s == "--nodefault") with_default = false;
    else if (s == "--metis" && k + 1 < argc) {
      std::array<int32_t, 8> o{};
      std::stringstream ss(argv[++k]);
      std::string item;
      for (size_t i = 0; i < o.size() && std::getline(ss, item, ','); ++i) o[i] = std::stoi(item);
      extra_metis.push_back(o);
    }
    else sizes.push_back(std::atoi(argv[k]));
  }
  if (sizes.empty() && adjfiles.empty()) sizes = {100000, 1000000};
  omp_set_num_threads(threads);
  openblas_set_num_threads(threads);
  std::printf("threads %d (BLAS of both codes), best of %d\n", threads, reps);
  reset_records();
  static std::ostringstream sink;  // the kernels' screen lines
  set_screen(&sink);
  for (const int32_t n : sizes)
    bench_size(n, reps, column, only, inverse, inverse_amd, clustered, cholmod_only, "", with_default);
  for (const auto& f : adjfiles) bench_size(0, reps, column, only, inverse, inverse_amd, 0, cholmod_only, f, with_default);
  set_screen(nullptr);
  return 0;
}
