#include "common/randoms.h"

#include <cstring>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/filenames.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/ssimulation.h"
#include "common/units.h"

namespace tvn {

namespace ranlib {

const std::array<float, 32> snorm_a = {
    0.0f,       .3917609E-1f, .7841241E-1f, .1177699f, .1573107f, .1970991f, .2372021f,
    .2776904f,  .3186394f,    .3601299f,    .4022501f, .4450965f, .4887764f, .5334097f,
    .5791322f,  .6260990f,    .6744898f,    .7245144f, .7764218f, .8305109f, .8871466f,
    .9467818f,  1.009990f,    1.077516f,    1.150349f, 1.229859f, 1.318011f, 1.417797f,
    1.534121f,  1.675940f,    1.862732f,    2.153875f};
const std::array<float, 31> snorm_d = {
    0.0f,      0.0f,      0.0f,      0.0f,      0.0f,      .2636843f, .2425085f, .2255674f,
    .2116342f, .1999243f, .1899108f, .1812252f, .1736014f, .1668419f, .1607967f, .1553497f,
    .1504094f, .1459026f, .1417700f, .1379632f, .1344418f, .1311722f, .1281260f, .1252791f,
    .1226109f, .1201036f, .1177417f, .1155119f, .1134023f, .1114027f, .1095039f};
const std::array<float, 31> snorm_t = {
    .7673828E-3f, .2306870E-2f, .3860618E-2f, .5438454E-2f, .7050699E-2f, .8708396E-2f,
    .1042357E-1f, .1220953E-1f, .1408125E-1f, .1605579E-1f, .1815290E-1f, .2039573E-1f,
    .2281177E-1f, .2543407E-1f, .2830296E-1f, .3146822E-1f, .3499233E-1f, .3895483E-1f,
    .4345878E-1f, .4864035E-1f, .5468334E-1f, .6184222E-1f, .7047983E-1f, .8113195E-1f,
    .9462444E-1f, .1123001f,    .1364980f,    .1716886f,    .2276241f,    .3304980f,
    .5847031f};
const std::array<float, 31> snorm_h = {
    .3920617E-1f, .3932705E-1f, .3950999E-1f, .3975703E-1f, .4007093E-1f, .4045533E-1f,
    .4091481E-1f, .4145507E-1f, .4208311E-1f, .4280748E-1f, .4363863E-1f, .4458932E-1f,
    .4567523E-1f, .4691571E-1f, .4833487E-1f, .4996298E-1f, .5183859E-1f, .5401138E-1f,
    .5654656E-1f, .5953130E-1f, .6308489E-1f, .6737503E-1f, .7264544E-1f, .7926471E-1f,
    .8781922E-1f, .9930398E-1f, .1155599f,    .1404344f,    .1836142f,    .2790016f,
    .7010474f};

}  // namespace ranlib

namespace {

using namespace ranlib;

// State of the package: per virtual generator g = 1..32 the initial seed
// pair (ig), the pair at the start of the current block (lg) and the
// current pair (cg), and the antithetic flag.
struct generator_state {
  bool constants_set = false;
  bool seeds_set = false;
  int32_t curntg = 1;
  std::array<int32_t, numg + 1> ig1{}, ig2{}, lg1{}, lg2{}, cg1{}, cg2{};
  std::array<bool, numg + 1> qanti{};
};

generator_state st;

void set_constants() {
  st.qanti.fill(false);
  st.curntg = 1;
  st.constants_set = true;
}

// Starts generator g at its initial seeds.
void init_generator(int32_t g) {
  st.lg1[static_cast<size_t>(g)] = st.ig1[static_cast<size_t>(g)];
  st.lg2[static_cast<size_t>(g)] = st.ig2[static_cast<size_t>(g)];
  st.cg1[static_cast<size_t>(g)] = st.lg1[static_cast<size_t>(g)];
  st.cg2[static_cast<size_t>(g)] = st.lg2[static_cast<size_t>(g)];
}

[[noreturn]] void ignuin_fatal(const char* what, int32_t low, int32_t high) {
  screen() << ff(what) << '\n'
           << ff(" LOW: ", low, " HIGH: ", high) << '\n'
           << ff(" Abort on Fatal ERROR") << '\n';
  stop_tag(what);
}

// Strict free-format integer: optional sign and digits, within 32 bits.
bool parse_int32(const std::string& tok, int32_t& v) {
  size_t k = 0;
  if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) ++k;
  if (k == tok.size()) return false;
  for (size_t m = k; m < tok.size(); ++m)
    if (!std::isdigit(static_cast<unsigned char>(tok[m]))) return false;
  if (tok.size() - k > 11) return false;
  const long long x = std::stoll(tok);
  if (x < INT32_MIN || x > INT32_MAX) return false;
  v = static_cast<int32_t>(x);
  return true;
}

// The first two integers of the seed file (blanks, tabs, line ends and
// commas separate them); false on a read error or a missing value.
bool read_seed_file(const std::string& name, int32_t& s1, int32_t& s2) {
  std::ifstream f(name);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  for (char& c : text)
    if (c == ',') c = ' ';
  std::istringstream in(text);
  std::string t1, t2;
  if (!(in >> t1 >> t2)) return false;
  int32_t v1, v2;
  if (!parse_int32(t1, v1) || !parse_int32(t2, v2)) return false;
  s1 = v1;
  s2 = v2;
  return true;
}

// Seed pair from the clock: the generator started from the date and the
// time of day, advanced by a count of pairs bounded by the milliseconds; the
// last pair drawn.
void seeds_from_clock(int32_t& s1, int32_t& s2) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm t{};
  localtime_r(&ts.tv_sec, &t);
  const int32_t date = (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
  const int32_t tod = t.tm_hour * 10000 + t.tm_min * 100 + t.tm_sec;
  const int32_t ms = static_cast<int32_t>(ts.tv_nsec / 1000000);
  setall(date, tod + 1);  // both within (0, m): date < 10^8, tod + 1 in 1..235960
  const int32_t k = ignuin(1, ms > 1 ? ms : 1);
  for (int32_t j = 0; j < k; ++j) {
    s1 = ignlgi();
    s2 = seed2_from_draw(ignlgi());
  }
}

// Label and integers in the summary-line layout: one blank, the label,
// "=" in column 52, integers in 13 columns from column 53.
std::string summary_line(const std::string& label, int32_t v1, int32_t v2) {
  std::string s(1, ' ');
  s += padto(label, 50);
  s += '=';
  s += fmt_i(v1, 13);
  s += fmt_i(v2, 13);
  return s;
}

// The combined generator's step from the pair (s1, s2); the integer drawn.
int32_t lecuyer_step(int32_t& s1, int32_t& s2) {
  // Schrage: m1 = 53668*a1 + 12211, m2 = 52774*a2 + 3791
  int32_t k = s1 / 53668;
  s1 = a1 * (s1 - k * 53668) - k * 12211;
  if (s1 < 0) s1 += m1;
  k = s2 / 52774;
  s2 = a2 * (s2 - k * 52774) - k * 3791;
  if (s2 < 0) s2 += m2;
  int32_t z = s1 - s2;
  if (z < 1) z += m1 - 1;
  return z;
}

}  // namespace

int32_t mltmod(int32_t a, int32_t s, int32_t m) {
  constexpr int32_t h = 32768;
  if (a <= 0 || a >= m || s <= 0 || s >= m) {
    const char* what = " A, M, S out of order in MLTMOD - ABORT!";
    screen() << ff(what) << '\n'
             << ff(" A = ", a, " S = ", s, " M = ", m) << '\n'
             << ff(" MLTMOD requires: 0 < A < M; 0 < S < M") << '\n';
    stop_tag(what);
  }
  // a = (a2*h + a1)*h + a0 with a0, a1 < h; p built up by Horner's rule, every
  // product kept below 2^31 (Schrage's decomposition of each step).
  int32_t a0, a1, k, p, q, qh, rh;
  if (a < h) {
    a0 = a;
    p = 0;
  } else {
    a1 = a / h;
    a0 = a - h * a1;
    qh = m / h;
    rh = m - h * qh;
    if (a1 >= h) {  // p = (a2*s*h) mod m, a2 = 1
      a1 = a1 - h;
      k = s / qh;
      p = h * (s - k * qh) - k * rh;
      while (p < 0) p += m;
    } else {
      p = 0;
    }
    if (a1 != 0) {  // p = (a2*h + a1)*s mod m
      q = m / a1;
      k = s / q;
      p = p - k * (m - a1 * q);
      if (p > 0) p = p - m;
      p = p + a1 * (s - k * q);
      while (p < 0) p += m;
    }
    k = p / qh;  // p = ((a2*h + a1)*h*s) mod m
    p = h * (p - k * qh) - k * rh;
    while (p < 0) p += m;
  }
  if (a0 != 0) {  // p = ((a2*h + a1)*h + a0)*s mod m
    q = m / a0;
    k = s / q;
    p = p - k * (m - a0 * q);
    if (p > 0) p = p - m;
    p = p + a0 * (s - k * q);
    while (p < 0) p += m;
  }
  return p;
}

void setall(int32_t seed1, int32_t seed2) {
  st.seeds_set = true;
  if (!st.constants_set) set_constants();
  st.ig1[1] = seed1;
  st.ig2[1] = seed2;
  init_generator(1);
  for (int32_t g = 2; g <= numg; ++g) {
    const size_t gi = static_cast<size_t>(g);
    st.ig1[gi] = mltmod(a1vw, st.ig1[gi - 1], m1);
    st.ig2[gi] = mltmod(a2vw, st.ig2[gi - 1], m2);
    init_generator(g);
  }
}

int32_t ignlgi() {
  if (!st.constants_set) set_constants();
  if (!st.seeds_set) setall(default_seed1, default_seed2);
  const size_t g = static_cast<size_t>(st.curntg);
  int32_t z = lecuyer_step(st.cg1[g], st.cg2[g]);
  if (st.qanti[g]) z = m1 - z;
  return z;
}

int32_t ignuin(int32_t low, int32_t high) {
  constexpr int32_t maxnum = 2147483561;
  if (low > high) ignuin_fatal("LOW > HIGH in IGNUIN", low, high);
  const int64_t range = static_cast<int64_t>(high) - low;  // 64 bits: no wrap for wide ranges
  if (range > maxnum) ignuin_fatal(" ( HIGH - LOW ) > 2,147,483,561 in IGNUIN", low, high);
  if (low == high) return low;
  const int32_t ranp1 = static_cast<int32_t>(range) + 1;
  // For the widest range (ranp1 = maxnum + 1) every draw 0..maxnum is
  // already uniform; the rejection limit of 0 would wait for one value.
  int32_t maxnow = (maxnum / ranp1) * ranp1;
  if (maxnow == 0) maxnow = maxnum;
  int32_t ign;
  do {
    ign = ignlgi() - 1;
  } while (ign > maxnow);
  return low + ign % ranp1;
}

float ranf() { return static_cast<float>(ignlgi()) * 4.656613057E-10f; }

namespace {

// One standard normal deviate by algorithm FL from the uniform deviates of
// ranf().
template <class U>
float snorm_fl(U&& ranf) {
  auto A = [](int i) { return snorm_a[static_cast<size_t>(i - 1)]; };
  auto D = [](int i) { return snorm_d[static_cast<size_t>(i - 1)]; };
  auto T = [](int i) { return snorm_t[static_cast<size_t>(i - 1)]; };
  auto H = [](int i) { return snorm_h[static_cast<size_t>(i - 1)]; };

  float u = ranf();
  const float s = u > 0.5f ? 1.0f : 0.0f;
  u = u + u - s;
  u = 32.0f * u;
  int i = static_cast<int>(u);
  if (i == 32) i = 31;
  float aa, w, tt, ustar;
  if (i != 0) {
    // centre: interval i between A(i) and A(i+1)
    ustar = u - static_cast<float>(i);
    aa = A(i);
    for (;;) {
      if (ustar > T(i)) {  // the part sampled directly as a uniform
        w = (ustar - T(i)) * H(i);
        break;
      }
      u = ranf();
      w = u * (A(i + 1) - aa);
      tt = (0.5f * w + aa) * w;
      bool accept = false;
      for (;;) {  // Forsythe's chain of decreasing uniforms
        if (ustar > tt) {
          accept = true;
          break;
        }
        u = ranf();
        if (ustar >= u) {
          tt = u;
          ustar = ranf();
          continue;
        }
        ustar = ranf();
        break;
      }
      if (accept) break;
    }
  } else {
    // tail beyond A(32), in pieces of halving probability
    i = 6;
    aa = A(32);
    u = u + u;
    while (u < 1.0f) {
      aa = aa + D(i);
      ++i;
      u = u + u;
    }
    u = u - 1.0f;
    for (;;) {
      w = u * D(i);
      tt = (0.5f * w + aa) * w;
      bool accept = false;
      for (;;) {
        ustar = ranf();
        if (ustar > tt) {
          accept = true;
          break;
        }
        u = ranf();
        if (ustar >= u) {
          tt = u;
          continue;
        }
        u = ranf();
        break;
      }
      if (accept) break;
    }
  }
  const float y = aa + w;
  return s == 1.0f ? -y : y;
}

}  // namespace

float snorm() { return snorm_fl(ranf); }

RanStream::RanStream(int32_t seed1, int32_t seed2, int32_t index) : s1_(seed1), s2_(seed2) {
  for (int32_t g = 0; g < index; ++g) {
    s1_ = mltmod(a1vw, s1_, m1);
    s2_ = mltmod(a2vw, s2_, m2);
  }
}

int32_t RanStream::ignlgi() { return lecuyer_step(s1_, s2_); }

float RanStream::ranf() { return static_cast<float>(ignlgi()) * 4.656613057E-10f; }

float RanStream::snorm() {
  return snorm_fl([this] { return ranf(); });
}

void reset_randnos() { st = generator_state{}; }

int32_t seed2_from_draw(int32_t z) { return z >= m2 ? z - (m2 - 1) : z; }

void setup_randnos() {
  const std::string name = rtrim(filenames.rnseedfile);
  if (!ssimulation.seeds_set) {
    bool ok = false;
    std::error_code ec;
    if (std::filesystem::exists(name, ec)) {
      ok = read_seed_file(name, ssimulation.iseed1, ssimulation.iseed2);
      if (!ok) {
        screen() << ff("Error reading random seeds from ", "\"", name, "\" ") << '\n'
                 << ff(" ... switching to initialisation from clock ") << '\n';
      }
    }
    if (!ok) seeds_from_clock(ssimulation.iseed1, ssimulation.iseed2);
    ssimulation.seeds_set = true;
  }
  if (options.fixseeds) ssimulation.iseed1 = ssimulation.iseed2 = 123456;

  errl(1, options.gibbsonly   ? ff("Run to generate Gibbs samples")
          : options.simulonly ? ff("Run to generate simulated values only")
                              : std::string());
  errl(2, summary_line("   \"Seed\" values used for random no. generator", ssimulation.iseed1,
                       ssimulation.iseed2));
  write_errlines(1, 2, false);

  setall(ssimulation.iseed1, ssimulation.iseed2);
  const int32_t k = ignuin(1, 999);
  for (int32_t j = 0; j < k; ++j) {
    ssimulation.iseed1 = ignlgi();
    ssimulation.iseed2 = seed2_from_draw(ignlgi());
  }

  TextOut f;
  if (const int err = f.try_open(name); err != 0) {
    errl(1, ff("Cannot write the random seeds for the next run to file \"", name, "\""));
    errl(2, "   -> " + std::string(std::strerror(err)));
    write_errlines(1, 2, true);
  }
  f << ff(ssimulation.iseed1, ssimulation.iseed2) << '\n';
  f.close();
}

}  // namespace tvn
