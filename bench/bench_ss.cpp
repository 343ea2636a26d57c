// Single-step at scale: the generator of the population of the single-step
// benches, and the reference kernels its stages are set against
// (bench_ss.sh runs the stages of the executable and prints the ratios).
//
//   bench_ss gen DIR NANIM NGENO NSNP NCORE [seed]
//     A pedigree of NANIM animals in ten generations of equal size (the
//     first founders; sires drawn from 2 % of the males of the two
//     generations before, dams from their females; 3 % of parents
//     unknown); the NGENO youngest animals genotyped, NCORE of them evenly
//     spread typed as APY core animals (type code 3, the other genotyped 2,
//     the rest 1). Genotypes at NSNP markers: an allele of a genotyped
//     parent is one of its two, drawn at random; others come from allele
//     frequencies U(0.05, 0.95). Breeding values by the pedigree (variance
//     30) and one record on every animal of the last seven generations:
//     herd (NANIM/50 herds) plus the breeding value plus a residual
//     (variance 60). Files: "ped.dat" (ID sire dam type), "data.dat" (y ID
//     herd), "MarkerCounts.BIN" (the binary marker form: per genotyped
//     animal one record of its ID, a 4-byte integer, and NSNP 1-byte
//     counts), "TrueBV.dat", and the parameter files "hinv_bin.par" (the
//     H-inverse "animal.BIN" in the binary form, APY of G, A22 inverted in
//     full), "hinv_del.par" (the add-on file "Hinverse-Delta.BIN" of the
//     G-inverse's APY parts, the A22-inverse left to "--s2step"),
//     "hinv_parts.par" (the binary H-inverse "animal.BIN" with Delta in
//     APY parts: A22 by Colleau's method in its APY parts, the counts
//     held as bytes), "blup.par" and "s1step.par" (animal "GIN") and "s2step.par" (animal
//     "NRM" with the add-on file).
//
//   bench_ss kernels NCORE NSNP NGENO THREADS
//     The references, each the best of three: a STREAM-like copy of two
//     arrays of 512 MB on THREADS threads (GB/s); dsyrk of the core block
//     (NCORE x NSNP markers, THREADS threads of the library) and dgemm of
//     the core by non-core block (scaled from 1000 columns): the G rows of
//     the core; dpotrf then dpotri of order NCORE, and of order NGENO (up
//     to 20,000: the dense inverse of the full forms).
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "common/extlibs.h"

namespace {

using tvn::bench::now;

void put_record(std::ofstream& f, const void* p, int32_t len) {
  f.write(reinterpret_cast<const char*>(&len), 4);
  f.write(static_cast<const char*>(p), len);
  f.write(reinterpret_cast<const char*>(&len), 4);
}

int gen(const std::string& dir, int64_t nanim, int64_t ngeno, int64_t nsnp, int64_t ncore, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> U(0, 1);
  std::normal_distribution<double> N(0, 1);
  const int64_t ngen = 10, per = nanim / ngen;
  std::vector<int64_t> sire(nanim + 1, 0), dam(nanim + 1, 0);
  std::vector<char> male(nanim + 1);
  for (auto& m : male) m = U(rng) < 0.5;
  for (int64_t g = 1; g < ngen; ++g) {
    const int64_t lo = g * per + 1, hi = g < ngen - 1 ? (g + 1) * per : nanim, plo = std::max<int64_t>(1, (g - 2) * per + 1);
    std::vector<int64_t> males, females;
    for (int64_t a = plo; a <= g * per; ++a) (male[a] ? males : females).push_back(a);
    std::shuffle(males.begin(), males.end(), rng);
    males.resize(std::max<size_t>(1, males.size() / 50));
    for (int64_t a = lo; a <= hi; ++a) {
      sire[a] = males[rng() % males.size()];
      dam[a] = females[rng() % females.size()];
      if (U(rng) < 0.03) sire[a] = 0;
      if (U(rng) < 0.03) dam[a] = 0;
    }
  }
  const int64_t g0 = nanim - ngeno + 1;
  std::vector<int> type(nanim + 1, 1);
  for (int64_t a = g0; a <= nanim; ++a) type[a] = 2;
  for (int64_t c = 0; c < ncore; ++c)
    type[g0 + (ncore > 1 ? (c * (ngeno - 1) + (ncore - 1) / 2) / (ncore - 1) : 0)] = 3;
  std::vector<double> bv(nanim + 1, 0.0);
  for (int64_t a = 1; a <= nanim; ++a) {
    const int64_t s = sire[a], d = dam[a];
    const double f = !s && !d ? 1.0 : (!s || !d ? 0.75 : 0.5);
    bv[a] = 0.5 * (s ? bv[s] : 0) + 0.5 * (d ? bv[d] : 0) + N(rng) * std::sqrt(30 * f);
  }
  const int64_t nherd = std::max<int64_t>(2, nanim / 50);
  std::vector<double> herdeff(nherd + 1);
  for (auto& h : herdeff) h = 3 * N(rng);
  {
    std::ofstream p(dir + "/ped.dat"), d(dir + "/data.dat"), t(dir + "/TrueBV.dat");
    char line[128];
    for (int64_t a = 1; a <= nanim; ++a) {
      std::snprintf(line, sizeof line, "%lld %lld %lld %d\n", static_cast<long long>(a), static_cast<long long>(sire[a]),
                    static_cast<long long>(dam[a]), type[a]);
      p << line;
      std::snprintf(line, sizeof line, "%lld %.6f\n", static_cast<long long>(a), bv[a]);
      t << line;
      const int64_t herd = 1 + static_cast<int64_t>(rng() % nherd);
      const double e = std::sqrt(60.0) * N(rng);
      if (a > (ngen / 3) * per) {
        std::snprintf(line, sizeof line, "%.4f %lld %lld\n", 100 + herdeff[herd] + bv[a] + e, static_cast<long long>(a),
                      static_cast<long long>(herd));
        d << line;
      }
    }
  }
  // genotypes in birth order, parents first
  std::vector<double> freq(nsnp);
  for (auto& q : freq) q = 0.05 + 0.9 * U(rng);
  std::vector<int8_t> geno(static_cast<size_t>(ngeno * nsnp));
  std::vector<char> rec(static_cast<size_t>(4 + nsnp));
  std::ofstream m(dir + "/MarkerCounts.BIN", std::ios::binary);
  for (int64_t a = g0; a <= nanim; ++a) {
    int8_t* x = &geno[static_cast<size_t>((a - g0) * nsnp)];
    std::fill(x, x + nsnp, 0);
    for (const int64_t parent : {sire[a], dam[a]}) {
      const int8_t* pg = parent >= g0 ? &geno[static_cast<size_t>((parent - g0) * nsnp)] : nullptr;
      for (int64_t j = 0; j < nsnp; ++j) {
        const double u = U(rng);
        x[j] += pg ? (u < 0.5 * pg[j]) : (u < freq[j]);
      }
    }
    const int32_t id = static_cast<int32_t>(a);
    std::memcpy(rec.data(), &id, 4);
    std::memcpy(rec.data() + 4, x, nsnp);
    put_record(m, rec.data(), static_cast<int32_t>(rec.size()));
  }
  m.close();
  const std::string hinv = "# H-inverse of the generated population, APY with the core of the pedigree file\n"
                           "PEDS ped.dat\nMRK MarkerCounts.BIN\nSPECIAL\n  HINV SNPS " + std::to_string(nsnp) + "\n";
  std::ofstream(dir + "/hinv_bin.par") << hinv << "  HINV APY PEDFI\n  HINV OUT BIN animal\nEND\n";
  std::ofstream(dir + "/hinv_del.par") << hinv << "  HINV APY3 PEDFI\n  HINV A22 INDIREC\n  HINV OUT DELTA\nEND\n";
  // with the APY of A22 too, A-inverse less omega A22^-1 is far from
  // positive semi-definite on this population (its young genotyped animals
  // are not independent given the core): omega 0.1 keeps the H-inverse
  // positive definite
  std::ofstream(dir + "/hinv_parts.par") << hinv << "  HINV APY3 PEDFI\n  HINV OUT BIN animal\n  HINV OMEGA 0.1\nEND\n";
  const auto model = [&](const std::string& peds, const std::string& cov) {
    return "ANALYSIS UNI\n" + peds + "DATA data.dat\n  y\n  animal " + std::to_string(nanim) + "\n  herd " +
           std::to_string(nherd) + "\nEND\nMODEL\n  FIX herd\n  RAN animal " + cov +
           "\n  TR y\nEND\nVAR residual 1\n  60.0\nVAR animal 1\n  30.0\n";
  };
  std::ofstream(dir + "/blup.par") << model("", "GIN");
  std::ofstream(dir + "/s1step.par") << model("", "GIN");
  std::ofstream(dir + "/s2step.par") << model("PEDS ped.dat\n", "NRM") << "SPECIAL\n  S2STEP GENOMIC animal\nEND\n";
  std::printf("generated %lld animals, %lld genotyped (%lld core), %lld markers in %s\n", static_cast<long long>(nanim),
              static_cast<long long>(ngeno), static_cast<long long>(ncore), static_cast<long long>(nsnp), dir.c_str());
  return 0;
}

template <class F>
double best_of(int k, F&& f) {
  double b = 1e30;
  for (int i = 0; i < k; ++i) {
    const double t0 = now();
    f();
    b = std::min(b, now() - t0);
  }
  return b;
}

int kernels(int64_t nc, int64_t nsnp, int64_t ng, int threads) {
  // STREAM copy: 2 x 512 MB
  const int64_t n = int64_t{64} << 20;
  std::vector<double> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int64_t i = 0; i < n; ++i) a[static_cast<size_t>(i)] = 1.0 + static_cast<double>(i % 7), b[static_cast<size_t>(i)] = 0;
  const double tc = best_of(3, [&] {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int64_t i = 0; i < n; ++i) b[static_cast<size_t>(i)] = a[static_cast<size_t>(i)];
  });
  const double bw = 2.0 * 8 * n / tc / 1e9;
  std::printf("copy bandwidth %.2f GB/s (%d threads)\n", bw, threads);
  a = {};
  b = {};
  // dsyrk of the core rows of the centred markers
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> U(-1, 1);
  std::vector<double> Z(static_cast<size_t>(nc * nsnp)), C(static_cast<size_t>(nc * nc));
  for (auto& z : Z) z = U(rng);
  openblas_set_num_threads(threads);
  const int ni = static_cast<int>(nc), ki = static_cast<int>(nsnp);
  const double one = 1, zero = 0;
  const double ts = best_of(3, [&] { dsyrk_("L", "N", &ni, &ki, &one, Z.data(), &ni, &zero, C.data(), &ni, 1, 1); });
  std::printf("dsyrk core %lld x %lld markers %.3f s\n", static_cast<long long>(nc), static_cast<long long>(nsnp), ts);
  if (ng > nc) {
    // the core by non-core block: dgemm of 1000 non-core columns, scaled
    const int64_t m = std::min<int64_t>(1000, ng - nc);
    std::vector<double> B(static_cast<size_t>(m * nsnp)), D(static_cast<size_t>(nc * m));
    for (auto& z : B) z = U(rng);
    const int mi = static_cast<int>(m);
    const double tg = best_of(3, [&] {
      dgemm_("N", "T", &ni, &mi, &ki, &one, Z.data(), &ni, B.data(), &mi, &zero, D.data(), &ni, 1, 1);
    });
    std::printf("dgemm core x %lld non-core, %lld markers %.3f s (scaled from %lld columns)\n",
                static_cast<long long>(ng - nc), static_cast<long long>(nsnp), tg * (ng - nc) / m, static_cast<long long>(m));
    std::printf("G core rows reference (dsyrk + dgemm) %.3f s\n", ts + tg * (ng - nc) / m);
  }
  for (int64_t i = 0; i < nc; ++i) C[static_cast<size_t>(i * nc + i)] += nsnp;
  std::vector<double> W(C.size());
  const double tp = best_of(3, [&] {
    W = C;
    int info = 0;
    dpotrf_("L", &ni, W.data(), &ni, &info, 1);
    dpotri_("L", &ni, W.data(), &ni, &info, 1);
  });
  std::printf("dpotrf+dpotri %lld %.3f s\n", static_cast<long long>(nc), tp);
  if (ng > nc && ng <= 20000) {
    // the dense inverse of order NGENO that the full forms make (A22, G)
    Z = {};
    std::vector<double> A(static_cast<size_t>(ng * ng));
    for (int64_t j = 0; j < ng; ++j)
      for (int64_t i = 0; i < ng; ++i) A[static_cast<size_t>(j * ng + i)] = i == j ? 2.0 * ng : 1.0 / (1 + (i > j ? i - j : j - i));
    const int na = static_cast<int>(ng);
    const double td = best_of(1, [&] {
      int info = 0;
      dpotrf_("L", &na, A.data(), &na, &info, 1);
      dpotri_("L", &na, A.data(), &na, &info, 1);
    });
    std::printf("dpotrf+dpotri %lld %.3f s\n", static_cast<long long>(ng), td);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc >= 7)
    return gen(argv[2], std::atoll(argv[3]), std::atoll(argv[4]), std::atoll(argv[5]), std::atoll(argv[6]),
               argc > 7 ? static_cast<uint32_t>(std::atoll(argv[7])) : 84u);
  if (mode == "kernels" && argc >= 6)
    return kernels(std::atoll(argv[2]), std::atoll(argv[3]), std::atoll(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr, "usage: bench_ss gen DIR NANIM NGENO NSNP NCORE [seed] | kernels NCORE NSNP NGENO THREADS\n");
  return 1;
}
