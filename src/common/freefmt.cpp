#include "common/freefmt.h"

#include <cmath>
#include <cstdio>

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

static std::string fit(const std::string& s, int w) {
  if (w <= 0) return s;
  if (static_cast<int>(s.size()) > w) return std::string(static_cast<size_t>(w), '*');
  return std::string(static_cast<size_t>(w) - s.size(), ' ') + s;
}

std::string fmt_i(int64_t v, int w) { return fit(std::to_string(v), w); }

std::string fmt_f(double v, int w, int d) {
  if (!std::isfinite(v)) return fit(std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity"), w);
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", d, v);
  std::string s = buf;
  // Fortran prints -0.0 as 0.0 only when every printed digit is zero and the
  // value is exactly zero; gfortran keeps the minus for negative values that
  // round to zero. Leading zero is dropped when the field is one too narrow.
  if (static_cast<int>(s.size()) == w + 1 && (s.rfind("0.", 0) == 0 || s.rfind("-0.", 0) == 0)) {
    s.erase(s[0] == '-' ? 1 : 0, 1);
  }
  return fit(s, w);
}

std::string fmt_e(double v, int w, int d) {
  if (!std::isfinite(v)) return fit(std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity"), w);
  // Fortran Ew.d: 0.ddddE+xx, mantissa in [0.1, 1).
  int ex = 0;
  double m = 0;
  if (v != 0) {
    ex = static_cast<int>(std::floor(std::log10(std::fabs(v)))) + 1;
    m = v / std::pow(10.0, ex);
    // rounding may carry to 1.0
    char t[64];
    std::snprintf(t, sizeof t, "%.*f", d, std::fabs(m));
    if (t[0] == '1') {
      ++ex;
      m = v / std::pow(10.0, ex);
    }
  }
  char mant[512];
  std::snprintf(mant, sizeof mant, "%.*f", d, std::fabs(m));
  std::string ms = mant;  // "0.ddd"
  std::string s = (v < 0 ? "-" : "") + ms;
  char eb[16];
  if (std::abs(ex) <= 99) std::snprintf(eb, sizeof eb, "E%c%02d", ex < 0 ? '-' : '+', std::abs(ex));
  else std::snprintf(eb, sizeof eb, "%c%03d", ex < 0 ? '-' : '+', std::abs(ex));
  s += eb;
  if (static_cast<int>(s.size()) == w + 1) {
    size_t p = (s[0] == '-') ? 1 : 0;
    if (s[p] == '0') s.erase(p, 1);
  }
  return fit(s, w);
}

std::string ff_item(int32_t v) { return fmt_i(v, 12); }
std::string ff_item(int64_t v) { return fmt_i(v, 21); }
std::string ff_item(bool v) { return v ? " T" : " F"; }

static std::string list_real(double v, int sig, int w) {
  double a = std::fabs(v);
  char buf[64];
  if (v == 0 || (a >= 0.1 && a < std::pow(10.0, sig))) {
    int intdig = (a < 1) ? 0 : static_cast<int>(std::floor(std::log10(a))) + 1;
    std::snprintf(buf, sizeof buf, "%.*f", std::max(sig - intdig, 1), v);
  } else {
    std::snprintf(buf, sizeof buf, "%.*E", sig - 1, v);
  }
  std::string s = buf;
  if (static_cast<int>(s.size()) < w) s = std::string(static_cast<size_t>(w) - s.size(), ' ') + s;
  return s;
}

std::string ff_item(double v) { return list_real(v, 17, 25); }
std::string ff_item(float v) { return list_real(v, 9, 15); }

}  // namespace tvn
