#include "common/freefmt.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fformat.h"

namespace tvn {

std::string rtrim(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

std::string padto(std::string_view s, size_t n) {
  std::string r(s.substr(0, std::min(n, s.size())));
  r.resize(n, ' ');
  return r;
}

std::string fmt_i(int64_t v, int w) { return edit_i(v, w); }

void append_i(std::string& line, int64_t v, int w) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto len = static_cast<size_t>(r.ptr - buf), uw = static_cast<size_t>(std::max(w, 1));
  if (len > uw) {
    line.append(uw, '*');
    return;
  }
  line.append(uw - len, ' ');
  line.append(buf, len);
}
void append_real(std::string& line, double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  line.push_back(' ');
  line.append(buf, static_cast<size_t>(r.ptr - buf));
}

std::string real_text(double v) {
  std::string s;
  append_real(s, v);
  return s.substr(1);
}

namespace {

constexpr uint64_t ascii_zeros = 0x3030303030303030ull;

// The 8 decimal digits of x < 10^8 in ASCII, the first in the low byte: the
// two halves of 4 digits side by side in one word, split into pairs and
// then digits by multiplications in place of divisions.
uint64_t digits8(uint32_t x) {
  const uint64_t halves = (x / 10000) | (static_cast<uint64_t>(x % 10000) << 32);
  uint64_t pairs = ((halves * 10486) >> 20) & 0x0000007F0000007Full;
  pairs |= (halves - 100 * pairs) << 16;
  uint64_t digits = ((pairs * 103) >> 10) & 0x000F000F000F000Full;
  digits |= (pairs - 10 * digits) << 8;
  return digits | ascii_zeros;
}

// The decimal digits of x at p, their end returned; up to 8 bytes written
// below 10^8 (the leading zeros of the 8 digits shifted out), to_chars's
// text otherwise.
char* int_chars(char* p, int32_t x) {
  if (static_cast<uint32_t>(x) >= 100000000u) return std::to_chars(p, p + 11, x).ptr;
  const uint64_t c = digits8(static_cast<uint32_t>(x));
  const int lead = std::min(std::countr_zero(c ^ ascii_zeros) / 8, 7);  // 0 keeps one digit
  const uint64_t s = c >> (8 * lead);
  std::memcpy(p, &s, 8);
  return p + 8 - lead;
}

}  // namespace

// For 1e-10 <= |v| < 2^53 the 17 significant digits come from the exact
// product of v's integer significand and 5^q (at most 5^27, so within 128
// bits), shifted by the binary exponent and rounded to nearest, ties to
// even, as printf rounds; the rest goes to to_chars, whose text is printf's.
char* g17_chars(char* p, double v) {
  static constexpr uint64_t pow5[28] = {
      1ull, 5ull, 25ull, 125ull, 625ull, 3125ull, 15625ull, 78125ull, 390625ull, 1953125ull,
      9765625ull, 48828125ull, 244140625ull, 1220703125ull, 6103515625ull, 30517578125ull,
      152587890625ull, 762939453125ull, 3814697265625ull, 19073486328125ull, 95367431640625ull,
      476837158203125ull, 2384185791015625ull, 11920928955078125ull, 59604644775390625ull,
      298023223876953125ull, 1490116119384765625ull, 7450580596923828125ull};
  // 10^k for k = -11 .. 16, as the nearest doubles: a first guess of the
  // decimal exponent, checked exactly below
  static constexpr double pow10[28] = {1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2,
                                       1e-1,  1e0,   1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                       1e9,   1e10,  1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
  constexpr uint64_t e16 = 10000000000000000ull, e17 = 100000000000000000ull;
  const double a = std::fabs(v);
  if (!(a >= 1e-10 && a < 9007199254740992.0)) return std::to_chars(p, p + 24, v, std::chars_format::general, 17).ptr;
  using u128 = unsigned __int128;
  // a = m 2^(e2 - 53), m of 53 bits (a is normal here)
  const auto bits = std::bit_cast<uint64_t>(a);
  const int e2 = static_cast<int>(bits >> 52) - 1022;
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  // floor(log10(2^(e2 - 1))) <= k <= that + 1
  int k = ((e2 - 1) * 78913) >> 18;
  k += a >= pow10[k + 12];
  uint64_t digits = 0;
  for (int tries = 0;; ++tries) {
    const int q = 16 - k;  // a 10^q = m 5^q 2^(q + e2 - 53), in [10^16, 10^17) for the right k
    if (q < 0 || q > 27 || tries > 2) return std::to_chars(p, p + 24, v, std::chars_format::general, 17).ptr;
    const u128 prod = static_cast<u128>(m) * pow5[q];
    const int sh = 53 - e2 - q;
    const u128 whole = sh > 0 ? prod >> sh : prod << -sh;
    if (whole >= e17) {
      ++k;
      continue;
    }
    if (whole < e16) {
      --k;
      continue;
    }
    digits = static_cast<uint64_t>(whole);
    if (sh > 0) {
      const u128 rest = prod & ((u128{1} << sh) - 1), half = u128{1} << (sh - 1);
      digits += static_cast<uint64_t>((rest > half) | ((rest == half) & (digits & 1)));
    }
    if (digits == e17) {  // rounded up to the next power of ten
      digits = e16;
      ++k;
    }
    break;
  }
  // the digits, with room after them for the moves of fixed size below: the
  // first, then two groups of eight
  char d[40];
  const uint64_t top = digits / 100000000, low = digits % 100000000;  // top < 10^9
  d[0] = static_cast<char>('0' + top / 100000000);
  const uint64_t mid8 = digits8(static_cast<uint32_t>(top % 100000000)), low8 = digits8(static_cast<uint32_t>(low));
  std::memcpy(d + 1, &mid8, 8);
  std::memcpy(d + 9, &low8, 8);
  std::memcpy(d + 17, &ascii_zeros, 8);
  std::memcpy(d + 25, &ascii_zeros, 8);
  // the digits left once the trailing zeros are dropped (they lie in the
  // high bytes of a group)
  int n = 1;
  if (low8 != ascii_zeros) n = 17 - std::countl_zero(low8 ^ ascii_zeros) / 8;
  else if (mid8 != ascii_zeros) n = 9 - std::countl_zero(mid8 ^ ascii_zeros) / 8;
  *p = '-';
  p += v < 0;
  if (k < -4) {  // d.ddde-xx
    p[0] = d[0];
    p[1] = '.';
    std::memcpy(p + 2, d + 1, 16);
    p += n > 1 ? n + 1 : 1;
    p[0] = 'e';
    p[1] = '-';
    p[2] = static_cast<char>('0' + (-k) / 10);
    p[3] = static_cast<char>('0' + (-k) % 10);
    return p + 4;
  }
  if (k >= 0) {  // k + 1 integer digits (at most 16), then the point and the rest
    std::memcpy(p, d, 16);
    p[k + 1] = '.';
    std::memcpy(p + k + 2, d + k + 1, 16);
    return p + (n > k + 1 ? n + 1 : k + 1);
  }
  p[0] = '0';  // 0.000ddd
  p[1] = '.';
  std::memcpy(p + 2, "000", 4);
  std::memcpy(p + 1 - k, d, 17);
  return p + 1 - k + n;
}

char* element_line(char* p, int32_t a, int32_t b, double v) {
  p = int_chars(p, a);
  *p++ = ' ';
  p = int_chars(p, b);
  *p++ = ' ';
  p = g17_chars(p, v);
  *p++ = '\n';
  return p;
}
std::string fmt_f(double v, int w, int d) { return edit_f(v, w, d); }
std::string fmt_e(double v, int w, int d) { return edit_e(v, w, d); }
std::string fmt_g(double v, int w, int d) { return edit_g(v, w, d); }

std::string ff_item(int32_t v) { return fmt_i(v, 12); }
std::string ff_item(int64_t v) { return fmt_i(v, 21); }
std::string ff_item(bool v) { return v ? " T" : " F"; }

// A real as list-directed output writes it: a separating blank, then a field
// of w columns holding sig significant digits; fixed form followed by
// expd+2 blanks when 0.1 <= |v| < 10^sig after rounding (and for zero),
// else d.ddd...E+xxx with expd exponent digits.
static std::string list_real(double v, int sig, int expd, int w) {
  char buf[64];
  const int n = expd + 2;
  std::string s;
  if (!std::isfinite(v)) {
    s = std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  } else {
    int p = 0;
    if (v != 0) {
      std::snprintf(buf, sizeof buf, "%.*e", sig - 1, v);
      p = std::atoi(std::strchr(buf, 'e') + 1);
    }
    if (v == 0 || (p >= -1 && p <= sig - 1)) {
      std::snprintf(buf, sizeof buf, "%#.*f", v == 0 ? sig - 1 : sig - (p + 1), v);
      s = buf;
      s.insert(0, static_cast<size_t>(std::max(0, w - n - static_cast<int>(s.size()))), ' ');
      s.append(static_cast<size_t>(n), ' ');
    } else {
      std::snprintf(buf, sizeof buf, "%.*e", sig - 1, v);
      s = buf;
      const size_t e = s.find('e');
      const int x = std::atoi(s.c_str() + e + 1);
      std::snprintf(buf, sizeof buf, "E%c%0*d", x < 0 ? '-' : '+', expd, std::abs(x));
      s = s.substr(0, e) + buf;
    }
  }
  if (static_cast<int>(s.size()) < w) s.insert(0, static_cast<size_t>(w) - s.size(), ' ');
  return " " + s;
}

std::string ff_item(double v) { return list_real(v, 17, 3, 25); }
std::string ff_item(float v) { return list_real(v, 9, 2, 16); }

}  // namespace tvn
