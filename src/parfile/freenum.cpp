// Numbers that the reader takes from the rest of a line: the first
// free-format value of a text. This is the one place where the reader turns
// text into numbers; a malformed value is reported to the caller, which stops
// with a parse error that quotes the line.
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "parfile/parfile.h"

namespace tvn {

namespace {

// The first value: leading blanks skipped; it ends at a blank, comma or slash.
NumStatus first_item(std::string_view text, std::string& item) {
  size_t a = 0;
  while (a < text.size() && text[a] == ' ') ++a;
  if (a == text.size() || text[a] == '/') return NumStatus::end;
  size_t b = a;
  while (b < text.size() && text[b] != ' ' && text[b] != ',' && text[b] != '/') ++b;
  if (b == a) return NumStatus::malformed;  // an empty value before a comma
  item = std::string(text.substr(a, b - a));
  return NumStatus::ok;
}

bool digits(const std::string& s, size_t& k) {
  const size_t k0 = k;
  while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
  return k > k0;
}

}  // namespace

NumStatus free_int(std::string_view text, int32_t& value) {
  std::string s;
  const NumStatus st = first_item(text, s);
  if (st != NumStatus::ok) return st;
  size_t k = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (!digits(s, k) || k != s.size()) return NumStatus::malformed;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v > std::numeric_limits<int32_t>::max() ||
      v < std::numeric_limits<int32_t>::min())
    return NumStatus::malformed;
  value = static_cast<int32_t>(v);
  return NumStatus::ok;
}

NumStatus free_real(std::string_view text, double& value) {
  std::string s;
  const NumStatus st = first_item(text, s);
  if (st != NumStatus::ok) return st;
  // sign, digits with an optional decimal point, optional exponent (E or D)
  size_t k = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  const bool before = digits(s, k);
  bool after = false;
  if (k < s.size() && s[k] == '.') {
    ++k;
    after = digits(s, k);
  }
  if (!before && !after) return NumStatus::malformed;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E' || s[k] == 'd' || s[k] == 'D')) {
    s[k] = 'e';
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (!digits(s, k)) return NumStatus::malformed;
  }
  if (k != s.size()) return NumStatus::malformed;
  errno = 0;
  const double v = std::strtod(s.c_str(), nullptr);
  if (errno == ERANGE && (v > 1.0 || v < -1.0)) return NumStatus::malformed;
  value = v;
  return NumStatus::ok;
}

NumStatus free_ints(std::string_view text, int32_t* values, int n) {
  size_t a = 0;
  for (int k = 0; k < n; ++k) {
    while (a < text.size() && text[a] == ' ') ++a;
    const NumStatus st = free_int(text.substr(a), values[k]);
    if (st != NumStatus::ok) return st;
    while (a < text.size() && text[a] != ' ' && text[a] != ',') ++a;  // past the value
    while (a < text.size() && text[a] == ' ') ++a;
    if (a < text.size() && text[a] == ',') ++a;  // and its separator
  }
  return NumStatus::ok;
}

}  // namespace tvn
