#include "common/freeread.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <cstdlib>

#include "common/units.h"

namespace tvn {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool ends_value(char c) { return blank(c) || c == ',' || c == '/'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

template <class T>
bool parse_int(std::string_view t, T& v) {
  const bool plus = !t.empty() && t[0] == '+';
  if (plus) t.remove_prefix(1);
  if (t.empty() || t[0] == '+' || (plus && t[0] == '-')) return false;
  T r{};
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), r);
  if (ec != std::errc{} || p != t.data() + t.size()) return false;
  v = r;
  return true;
}

// A real in a Fortran form: sign, digits with an optional point (at least
// one digit), and an exponent: a letter E, D or Q with an optional sign, or
// a sign alone, then digits. Converted through digits + "e" + exponent, so
// the result is correctly rounded and independent of the locale.
// True when t is [-]digits[.digits][(e|E)[sign]digits] with at least one
// digit in the mantissa: a form std::from_chars reads exactly as written.
bool plain_real(std::string_view t) {
  size_t k = 0;
  const size_t n = t.size();
  if (k < n && t[k] == '-') ++k;
  bool any = false;
  while (k < n && digit(t[k])) ++k, any = true;
  if (k < n && t[k] == '.') {
    ++k;
    while (k < n && digit(t[k])) ++k, any = true;
  }
  if (!any) return false;
  if (k == n) return true;
  if (t[k] != 'e' && t[k] != 'E') return false;
  ++k;
  if (k < n && (t[k] == '+' || t[k] == '-')) ++k;
  if (k >= n) return false;
  while (k < n && digit(t[k])) ++k;
  return k == n;
}

template <class T>
bool parse_real(std::string_view t, T& v) {
  // The common forms are converted in place: the conversion is correctly
  // rounded, so the value is the one the general route below gives. Values
  // out of range take the general route for its underflow and range rules.
  if (plain_real(t)) {
    T r{};
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), r);
    if (ec == std::errc{} && p == t.data() + t.size()) {
      v = r;
      return true;
    }
  }
  size_t k = 0;
  const size_t n = t.size();
  bool neg = false;
  if (k < n && (t[k] == '+' || t[k] == '-')) neg = t[k++] == '-';
  std::string dig;
  long fracdig = 0;
  bool any = false;
  while (k < n && digit(t[k])) dig += t[k++], any = true;
  if (k < n && t[k] == '.') {
    ++k;
    while (k < n && digit(t[k])) dig += t[k++], ++fracdig, any = true;
  }
  if (!any) return false;
  long ex = 0;
  if (k < n) {
    const char c = t[k];
    if (c == 'e' || c == 'E' || c == 'd' || c == 'D' || c == 'q' || c == 'Q') ++k;
    else if (c != '+' && c != '-') return false;
    bool eneg = false;
    if (k < n && (t[k] == '+' || t[k] == '-')) eneg = t[k++] == '-';
    if (k >= n) return false;
    while (k < n && digit(t[k])) {
      if (ex < 100000000) ex = ex * 10 + (t[k] - '0');
      ++k;
    }
    if (k != n) return false;
    if (eneg) ex = -ex;
  }
  const size_t nz = dig.find_first_not_of('0');
  if (nz == std::string::npos) {
    v = neg ? -T(0) : T(0);
    return true;
  }
  dig.erase(0, nz);
  ex -= fracdig;
  const std::string s = (neg ? "-" : "") + dig + "e" + std::to_string(ex);
  T r{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
  if (ec == std::errc{} && p == s.data() + s.size()) {
    v = r;
    return true;
  }
  if (ec != std::errc::result_out_of_range) return false;
  if (ex + static_cast<long>(dig.size()) - 1 > 0) return false;  // beyond the range
  // below the smallest normal number: gradual underflow, down to zero
  if constexpr (sizeof(T) == sizeof(float)) v = std::strtof(s.c_str(), nullptr);
  else v = std::strtod(s.c_str(), nullptr);
  return true;
}

}  // namespace

const char* status_name(ReadStatus s) {
  switch (s) {
    case ReadStatus::ok: return "ok";
    case ReadStatus::end: return "end";
    case ReadStatus::bad: return "bad";
    case ReadStatus::null: return "null";
  }
  return "?";
}

void FreeReader::separator() {
  while (i_ < s_.size() && blank(s_[i_])) ++i_;
  if (i_ < s_.size() && s_[i_] == ',') ++i_;
}

// The value at i_ (after any r*): quoted or up to the next separator.
void FreeReader::value_token() {
  const size_t n = s_.size();
  quoted_ = false;
  if (i_ < n && (s_[i_] == '\'' || s_[i_] == '"')) {
    const char q = s_[i_++];
    quoted_ = true;
    qbuf_.clear();
    bool closed = false;
    while (i_ < n) {
      const char c = s_[i_++];
      if (c == q) {
        if (i_ < n && s_[i_] == q) {
          qbuf_ += q;
          ++i_;
        } else {
          closed = true;
          break;
        }
      } else {
        qbuf_ += c;
      }
    }
    if (!closed) malformed_ = true;
    if (i_ < n && !ends_value(s_[i_])) {  // text glued to the closing quote
      malformed_ = true;
      while (i_ < n && !ends_value(s_[i_])) ++i_;
    }
    tok_ = qbuf_;
  } else {
    const size_t b = i_;
    while (i_ < n && !ends_value(s_[i_])) ++i_;
    tok_ = s_.substr(b, i_ - b);
  }
}

FreeReader::Tok FreeReader::scan() {
  const size_t n = s_.size();
  while (i_ < n && blank(s_[i_])) ++i_;
  malformed_ = false;
  quoted_ = false;
  if (slashed_ || i_ >= n) {
    tok_ = {};
    return Tok::end;
  }
  col_ = i_ + 1;
  const char c = s_[i_];
  if (c == '/') {
    slashed_ = true;
    tok_ = {};
    return Tok::end;
  }
  if (c == ',') {
    ++i_;
    tok_ = {};
    return Tok::null;
  }
  size_t j = i_;
  while (j < n && digit(s_[j])) ++j;
  if (j > i_ && j < n && s_[j] == '*') {
    int64_t r = 0;
    if (!parse_int(s_.substr(i_, j - i_), r) || r < 1 || r > 2147483647) {
      malformed_ = true;
      r = 1;
    }
    i_ = j + 1;
    repeat_ = r - 1;
    if (i_ >= n || ends_value(s_[i_])) {
      rep_null_ = !malformed_;
      tok_ = s_.substr(col_ - 1, i_ - (col_ - 1));
      separator();
      return malformed_ ? Tok::value : Tok::null;
    }
    rep_null_ = false;
    value_token();
    separator();
    return Tok::value;
  }
  repeat_ = 0;
  value_token();
  separator();
  return Tok::value;
}

FreeReader::Tok FreeReader::take() {
  if (repeat_ > 0) {
    --repeat_;
    return rep_null_ ? Tok::null : Tok::value;
  }
  return scan();
}

ReadStatus FreeReader::skip() {
  switch (take()) {
    case Tok::end: return ReadStatus::end;
    case Tok::null: return ReadStatus::null;
    default: return ReadStatus::ok;
  }
}

int32_t values_left(FreeReader& r) {
  int32_t n = 0;
  while (r.skip() != ReadStatus::end && !r.last().starts_with('#')) ++n;
  return n;
}

// The common case read in place: no repeat pending, a plain number (sign,
// digits, for a real one point and at most 15 significant digits in all)
// ended by a separator. Returns false, with nothing consumed, for anything
// else, which the general route reads. A real is the integer of its digits
// divided by a power of ten, both exact in a double: correctly rounded, so
// the value the general route gives.
template <class T>
bool FreeReader::quick(T& v) {
  if (repeat_ > 0 || slashed_) return false;
  const size_t n = s_.size();
  size_t i = i_;
  while (i < n && (s_[i] == ' ' || s_[i] == '\t')) ++i;
  const size_t b = i;
  const bool neg = i < n && s_[i] == '-';
  if (neg) ++i;
  uint64_t m = 0;
  int nd = 0, frac = 0;  // significant digits, digits after the point
  bool any = false;
  while (i < n && digit(s_[i]) && nd < 16) {
    m = m * 10 + static_cast<uint64_t>(s_[i++] - '0');
    if (m != 0) ++nd;
    any = true;
  }
  if constexpr (std::is_floating_point_v<T>) {
    if (i < n && s_[i] == '.') {
      ++i;
      while (i < n && digit(s_[i]) && nd < 16) {
        m = m * 10 + static_cast<uint64_t>(s_[i++] - '0');
        if (m != 0) ++nd;
        ++frac;
        any = true;
      }
    }
  }
  if (!any || nd >= 16 || (i < n && !ends_value(s_[i]))) return false;  // long, or not a plain number
  if constexpr (std::is_floating_point_v<T>) {
    static constexpr double tens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    if (frac > 15) return false;
    double x = static_cast<double>(m);
    if (frac > 0) x /= tens[frac];
    if constexpr (sizeof(T) == sizeof(float)) {
      // one rounding to float: only while the double is exact
      if (frac > 0) return false;
      v = static_cast<T>(neg ? -x : x);
    } else {
      v = neg ? -x : x;
    }
  } else {
    const int64_t x = neg ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(x);
  }
  col_ = b + 1;
  tok_ = s_.substr(b, i - b);
  i_ = i;
  malformed_ = quoted_ = false;
  separator();
  return true;
}

template <class T>
ReadStatus FreeReader::next_int(T& v) {
  if (quick(v)) return ReadStatus::ok;
  switch (take()) {
    case Tok::end: return ReadStatus::end;
    case Tok::null: return ReadStatus::null;
    default: break;
  }
  if (malformed_ || quoted_) return ReadStatus::bad;
  return parse_int(tok_, v) ? ReadStatus::ok : ReadStatus::bad;
}

template <class T>
ReadStatus FreeReader::next_real(T& v) {
  if (quick(v)) return ReadStatus::ok;
  switch (take()) {
    case Tok::end: return ReadStatus::end;
    case Tok::null: return ReadStatus::null;
    default: break;
  }
  if (malformed_ || quoted_) return ReadStatus::bad;
  return parse_real(tok_, v) ? ReadStatus::ok : ReadStatus::bad;
}

ReadStatus FreeReader::next(int32_t& v) { return next_int(v); }
ReadStatus FreeReader::next(int64_t& v) { return next_int(v); }
ReadStatus FreeReader::next(double& v) { return next_real(v); }
ReadStatus FreeReader::next(float& v) { return next_real(v); }

ReadStatus FreeReader::next(std::string& v) {
  switch (take()) {
    case Tok::end: return ReadStatus::end;
    case Tok::null: return ReadStatus::null;
    default: break;
  }
  if (malformed_) return ReadStatus::bad;
  v = std::string(tok_);
  return ReadStatus::ok;
}

namespace {

// A line of more values than this (through repeat counts) is refused.
constexpr size_t max_values = size_t{1} << 26;

template <class T>
ReadStatus all_of(std::string_view line, std::vector<T>& out) {
  out.clear();
  FreeReader r(line);
  for (;;) {
    T v{};
    const ReadStatus s = r.next(v);
    if (s == ReadStatus::end) return ReadStatus::ok;
    if (s != ReadStatus::ok) return s;
    if (out.size() >= max_values) return ReadStatus::bad;
    out.push_back(std::move(v));
  }
}

}  // namespace

ReadStatus read_all(std::string_view line, std::vector<int32_t>& out) { return all_of(line, out); }
ReadStatus read_all(std::string_view line, std::vector<int64_t>& out) { return all_of(line, out); }
ReadStatus read_all(std::string_view line, std::vector<double>& out) { return all_of(line, out); }
ReadStatus read_all(std::string_view line, std::vector<float>& out) { return all_of(line, out); }
ReadStatus read_all(std::string_view line, std::vector<std::string>& out) {
  return all_of(line, out);
}

namespace {

template <class T>
bool read_item_of(LineReader& in, std::string& line, T* out, int32_t n) {
  int32_t k = 0;
  while (k < n) {
    if (!in.next(line)) return false;
    FreeReader r(line);
    while (k < n) {
      T v{};
      const ReadStatus s = r.next(v);
      if (s == ReadStatus::ok) {
        out[k++] = v;
        continue;
      }
      if (s != ReadStatus::end || line.find('/') != std::string::npos) return false;
      break;
    }
  }
  return true;
}

template <class T>
ItemRead read_item_whole_of(LineReader& in, std::string& line, T* out, int32_t n) {
  ItemRead f;
  while (f.count < n) {
    if (!in.next(line)) {
      f.kind = ItemRead::Got::end;
      f.line = in.line_no();
      return f;
    }
    FreeReader r(line);
    while (f.count < n) {
      T v{};
      const ReadStatus s = r.next(v);
      if (s == ReadStatus::ok) {
        out[f.count++] = v;
        continue;
      }
      const bool slash = s == ReadStatus::end && line.find('/') != std::string::npos;
      if (s != ReadStatus::end || slash) {
        f.kind = ItemRead::Got::bad;
        f.line = in.line_no();
        f.text = slash ? std::string("/") : std::string(r.last());
        return f;
      }
      break;
    }
    if (f.count < n) continue;
    if (r.skip() != ReadStatus::end && !r.last().starts_with('#')) {
      f.kind = ItemRead::Got::surplus;
      f.line = in.line_no();
      f.text = std::string(r.last());
      f.left = 1 + values_left(r);
    }
  }
  return f;
}

}  // namespace

std::string ItemRead::fault(const std::string& what) const {
  const std::string at = "line " + std::to_string(line);
  switch (kind) {
    case Got::ok: return {};
    case Got::end:
      return "the file ends after " + std::to_string(count) + " value" + (count == 1 ? "" : "s") + " of " + what;
    case Got::bad:
      if (text.empty()) return at + ": an empty field where value " + std::to_string(count + 1) + " of " + what +
                               " is expected";
      return at + ": \"" + text + "\" where value " + std::to_string(count + 1) + " of " + what + " is expected";
    case Got::surplus:
      return at + ": " + std::to_string(left) + (left == 1 ? " value" : " values") + " after the last of " + what +
             (left == 1 ? ", " : ", the first ") + "\"" + text + "\"";
  }
  return {};
}

ItemRead read_item_whole(LineReader& in, std::string& line, double* out, int32_t n) {
  return read_item_whole_of(in, line, out, n);
}
ItemRead read_item_whole(LineReader& in, std::string& line, int32_t* out, int32_t n) {
  return read_item_whole_of(in, line, out, n);
}

bool read_item(LineReader& in, std::string& line, double* out, int32_t n) {
  return read_item_of(in, line, out, n);
}
bool read_item(LineReader& in, std::string& line, int32_t* out, int32_t n) {
  return read_item_of(in, line, out, n);
}

}  // namespace tvn
