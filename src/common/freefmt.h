// Free-format lines: what the program writes without a layout. One leading
// blank, then the items one after another without separators, as
// list-directed output writes them: a 4-byte integer takes 12 columns
// right-aligned, an 8-byte integer 21, a logical 2 (" T" or " F"), a text as
// it stands; a double 26 (a blank and 25 columns: 17 significant digits,
// fixed form with 5 trailing blanks for 0.1 <= |x| < 1e17, else
// d.dddddddddddddddddE+xxx), a float 17 (a blank and 16 columns: 9 digits,
// 4 trailing blanks in fixed form, exponent E+xx).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tvn {

std::string ff_item(int32_t v);
std::string ff_item(int64_t v);
std::string ff_item(double v);
std::string ff_item(float v);
std::string ff_item(bool v);
inline std::string ff_item(std::string_view s) { return std::string(s); }
inline std::string ff_item(const char* s) { return std::string(s); }
inline std::string ff_item(const std::string& s) { return s; }
inline std::string ff_item(char c) { return std::string(1, c); }

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, int32_t> && !std::is_same_v<T, int64_t>)
std::string ff_item(T v) {
  if constexpr (sizeof(T) <= 4) return ff_item(static_cast<int32_t>(v));
  else return ff_item(static_cast<int64_t>(v));
}

// ff("Code in data file =", code) gives " Code in data file =        1234".
template <class... A>
std::string ff(const A&... a) {
  std::string s = " ";
  ((s += ff_item(a)), ...);
  return s;
}

// Text without its trailing blanks.
std::string rtrim(std::string_view s);
// The same without copying it (for the kernels that run per subject and
// allocate nothing).
inline std::string_view rtrim_view(std::string_view s) {
  const size_t n = s.find_last_not_of(' ');
  return n == std::string_view::npos ? std::string_view{} : s.substr(0, n + 1);
}
// Text blank-padded or cut to exactly n characters.
std::string padto(std::string_view s, size_t n);

}  // namespace tvn

namespace tvn {

// Single edit descriptors with the Fortran rules (a field too narrow for its
// value is filled with asterisks): Iw, Fw.d, Ew.d, Gw.d (d >= 1); w = 0 gives
// the minimal width for I and F. Full formats: common/fformat.h.
std::string fmt_i(int64_t v, int w);
std::string fmt_f(double v, int w, int d);
std::string fmt_e(double v, int w, int d);
std::string fmt_g(double v, int w, int d);
// Iw (w >= 1) appended to a line being built: the writers of long files.
void append_i(std::string& line, int64_t v, int w);
// A blank and the shortest text that reads back exactly as v, appended to a
// line being built: free-format lines of long files.
void append_real(std::string& line, double v);
// The same text alone, without the blank: the numbers of messages.
std::string real_text(double v);
// The characters of printf's "%.17g" of v (at most 24) written at p, their
// end returned: the element lines of long text files. Up to 40 bytes at p
// may be written.
char* g17_chars(char* p, double v);
// The element line "%d %d %.17g\n" of a, b and v (at most 49 characters)
// written at p, its end returned. Up to 64 bytes at p may be written.
char* element_line(char* p, int32_t a, int32_t b, double v);

}  // namespace tvn
