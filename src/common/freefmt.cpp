#include "common/freefmt.h"

#include <algorithm>
#include <charconv>

#include <cmath>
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
