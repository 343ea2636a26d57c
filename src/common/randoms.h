// Random numbers: L'Ecuyer's combined multiplicative congruential generator
// with the L'Ecuyer-Cote splitting into 32 virtual generators (RANLIB),
// single-precision uniform deviates and standard normal deviates by Ahrens
// and Dieter's algorithm FL.
//
// One generator state per process, not safe for concurrent use: callers that
// draw inside parallel loops serialise their draws.
#pragma once

#include <array>
#include <cstdint>

namespace tvn {

namespace ranlib {
inline constexpr int32_t m1 = 2147483563, a1 = 40014;
inline constexpr int32_t m2 = 2147483399, a2 = 40692;
inline constexpr int32_t a1w = 1033780774, a2w = 1494757890;  // a^(2^30) mod m: new block
inline constexpr int32_t a1vw = 2082007225, a2vw = 784306273;  // a^(2^50) mod m: next generator
inline constexpr int32_t numg = 32;                            // virtual generators
inline constexpr int32_t default_seed1 = 1234567890, default_seed2 = 123456789;

// Tables of algorithm FL (32 intervals): a(i) = the half-normal quantile at
// (i-1)/32; d(i) the widths of the tail pieces; t(i), h(i) the centre strips.
extern const std::array<float, 32> snorm_a;
extern const std::array<float, 31> snorm_d, snorm_t, snorm_h;
}  // namespace ranlib

// Seeds the run's generator: seed pair from "RandomSeeds" (or the clock),
// 123456 and 123456 with options.fixseeds; prints the pair, seeds and
// advances the generator, and writes the pair for the next run to the file.
void setup_randnos();

// Seeds generator 1 with (seed1, seed2) and generators 2..32 from it.
void setall(int32_t seed1, int32_t seed2);
// Next integer of the current generator, 1..2147483562.
int32_t ignlgi();
// Uniform integer in [low, high].
int32_t ignuin(int32_t low, int32_t high);
// Uniform deviate in (0, 1), single precision; never 0.
float ranf();
// Standard normal deviate, single precision.
float snorm();
// (a*s) mod m without overflow; requires 0 < a < m and 0 < s < m.
int32_t mltmod(int32_t a, int32_t s, int32_t m);

// Puts the package back into its state at process start (no constants or
// seeds set): the next draw seeds it with the default pair.
void reset_randnos();

// A generator value as the second seed of a pair: values 1..m1-1 of ignlgi
// that are not below m2 are folded into 1..m1-m2, so the pair stays valid
// for setall.
int32_t seed2_from_draw(int32_t z);

// A generator state of its own: one virtual generator of the package,
// started at generator index + 1 (0 the first) of the seed pair (seed1,
// seed2), which must be valid for setall. Its draws are those the shared
// generator would give from that virtual generator. For the parallel parts
// of a computation, each drawing its own stream: their results then do not
// depend on which thread draws when.
class RanStream {
 public:
  RanStream(int32_t seed1, int32_t seed2, int32_t index);
  int32_t ignlgi();
  float ranf();
  float snorm();

 private:
  int32_t s1_, s2_;
};

}  // namespace tvn
