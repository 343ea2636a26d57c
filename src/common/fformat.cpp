#include "common/fformat.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tvn {

struct FFormat::Node {
  enum Type {
    group,
    data,
    literal,
    skip_x,  // nX and TRn
    tab_t,
    tab_tl,
    slash,
    colon,
    scale,
    sign_plus,
    sign_default,
    blank_mode
  };
  Type type = data;
  int repeat = 1;
  char code = 0;               // data: I F E S (ES) N (EN) D G A L
  int w = -1, d = -1, e = -1;  // -1 = not given; for I, d holds m
  int n = 0;                   // positions of X/T/TL/TR, the scale factor
  std::string text;            // a literal's characters
  std::vector<Node> kids;      // a group's items
};

using Node = FFormat::Node;

namespace {

// Bounds that keep a wild format from exhausting memory or time: numbers in
// a format text, characters of one record, characters of one write (each
// record counting 32 more), items visited without output in between.
constexpr int max_number = 1000000;
constexpr size_t max_record = size_t{1} << 22;
constexpr size_t max_output = size_t{1} << 26;
constexpr uint64_t max_idle = uint64_t{1} << 21;

std::string stars(int w) { return std::string(static_cast<size_t>(std::max(w, 0)), '*'); }

// Right-justified in w columns; asterisks when too long; w <= 0: as it stands.
std::string fit(std::string s, int w) {
  if (w <= 0) return s;
  const auto uw = static_cast<size_t>(w);
  if (s.size() > uw) return stars(w);
  s.insert(0, uw - s.size(), ' ');
  return s;
}

// Infinity and NaN under F, E, D, G: "Infinity" or "Inf" with its sign as
// the width allows, "NaN"; w = 0 gives the short forms.
std::string infnan(double v, int w, bool plus) {
  if (std::isnan(v)) return w == 0 ? "NaN" : (w < 3 ? stars(w) : fit("NaN", w));
  const bool neg = std::signbit(v);
  const bool signed_ = neg || plus;
  const std::string sg = neg ? "-" : (plus ? "+" : "");
  if (w == 0) return sg + "Inf";
  if (w < 3) return stars(w);
  if (!signed_) return fit(w >= 8 ? "Infinity" : "Inf", w);
  if (w == 3) return neg ? stars(w) : "Inf";
  return fit(sg + (w >= 9 ? "Infinity" : "Inf"), w);
}

// |a| rounded to dec decimals: the integer digits without leading zeros
// (empty for a value below one) and the dec fraction digits.
void fixed_digits(double a, int dec, std::string& ip, std::string& fp) {
  char small[400];
  std::vector<char> large;
  const size_t need = static_cast<size_t>(dec) + 340;  // 309 integer digits at most
  char* buf = small;
  if (need > sizeof small) {
    large.resize(need);
    buf = large.data();
  }
  // as printf's "%.*f" (correctly rounded), without its formatting machinery
  const auto r = std::to_chars(buf, buf + std::max(need, sizeof small), std::fabs(a), std::chars_format::fixed, dec);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t dot = s.find('.');
  ip = std::string(dot == std::string_view::npos ? s : s.substr(0, dot));
  fp = dot == std::string_view::npos ? std::string() : std::string(s.substr(dot + 1));
  const size_t nz = ip.find_first_not_of('0');
  ip.erase(0, nz == std::string::npos ? ip.size() : nz);
}

// |a| (finite, non-zero) rounded to nsig significant digits: the digits and
// the decimal exponent p of the first one (a = d.ddd x 10^p).
void sci_digits(double a, int nsig, std::string& dig, int& p) {
  char small[128];
  std::vector<char> large;
  const size_t need = static_cast<size_t>(std::max(nsig, 1)) + 40;
  char* buf = small;
  if (need > sizeof small) {
    large.resize(need);
    buf = large.data();
  }
  const auto r = std::to_chars(buf, buf + std::max(need, sizeof small), std::fabs(a),
                               std::chars_format::scientific, std::max(nsig, 1) - 1);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t ex = s.find('e');
  dig.clear();
  for (char c : s.substr(0, ex))
    if (c != '.') dig += c;
  p = std::atoi(std::string(s.substr(ex + 1)).c_str());
}

int mod3(int p) { return ((p % 3) + 3) % 3; }

std::string sign_of(bool neg, bool plus) { return neg ? "-" : (plus ? "+" : ""); }

// sign + [0] + ip "." fp + tail, the optional zero before the point only
// when the integer part is empty and it fits.
std::string assemble(const std::string& sg, const std::string& ip, const std::string& fp,
                     const std::string& tail, int w) {
  std::string s = sg + ip + "." + fp + tail;
  if (ip.empty() && w > 0 && static_cast<int>(s.size()) + 1 <= w) s.insert(sg.size(), "0");
  return fit(std::move(s), w);
}

std::string descriptor(const Node& nd) {
  std::string s;
  switch (nd.code) {
    case 'S': s = "ES"; break;
    case 'N': s = "EN"; break;
    default: s = std::string(1, nd.code);
  }
  if (nd.w >= 0) s += std::to_string(nd.w);
  if (nd.d >= 0) s += "." + std::to_string(nd.d);
  if (nd.e >= 0) s += "E" + std::to_string(nd.e);
  return s;
}

// ------------------------------------------------------------------ parser

class Parser {
 public:
  explicit Parser(std::string_view t) : s_(t) {}

  std::vector<Node> parse(size_t& revert) {
    if (peek() != '(') fail("it must begin with '('");
    ++i_;
    std::vector<Node> top = list(1);
    if (peek() != '\0') fail("text after the closing parenthesis");
    revert = 0;
    for (size_t k = 0; k < top.size(); ++k)
      if (top[k].type == Node::group) revert = k;
    return top;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw fformat_error("Invalid format \"" + std::string(s_) + "\": " + why);
  }

  // Next character that is not a blank, upper-cased; '\0' at the end.
  char peek() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    return i_ < s_.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(s_[i_])))
                          : '\0';
  }

  bool number(int& v) {
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
    v = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) {
      v = v * 10 + (s_[i_++] - '0');
      if (v > max_number) fail("number too large");
    }
    return true;
  }

  int need_number(const char* what, int least) {
    int v = 0;
    if (!number(v)) fail(std::string("number missing after ") + what);
    if (v < least) fail(std::string("number too small after ") + what);
    return v;
  }

  std::vector<Node> list(int depth) {
    if (depth > 32) fail("groups nested too deeply");
    std::vector<Node> v;
    bool after_comma = false;
    for (;;) {
      const char c = peek();
      if (c == '\0') fail("missing ')'");
      if (c == ')') {
        ++i_;
        if (after_comma) fail("',' before ')'");
        return v;
      }
      if (c == ',') {
        ++i_;
        if (v.empty() || after_comma) fail("misplaced ','");
        after_comma = true;
        continue;
      }
      after_comma = false;
      item(v, depth);
    }
  }

  void item(std::vector<Node>& v, int depth) {
    int r = -1;
    bool neg = false;
    char c = peek();
    if (c == '+' || c == '-') {
      neg = c == '-';
      ++i_;
      if (!number(r) || peek() != 'P') fail("a sign must begin a scale factor kP");
    } else {
      number(r);
    }
    c = peek();
    auto no_repeat = [&](const char* what) {
      if (r >= 0) fail(std::string("a count cannot precede ") + what);
    };
    auto count = [&] {
      if (r == 0) fail("a repeat count must be at least 1");
      return r < 0 ? 1 : r;
    };
    Node nd;
    switch (c) {
      case '(':
        ++i_;
        nd.type = Node::group;
        nd.repeat = count();
        nd.kids = list(depth + 1);
        break;
      case '\'':
      case '"': {
        no_repeat("a literal");
        ++i_;
        nd.type = Node::literal;
        for (;;) {
          if (i_ >= s_.size()) fail("unterminated literal");
          const char ch = s_[i_++];
          if (ch == c) {
            if (i_ < s_.size() && s_[i_] == c) {
              nd.text += c;
              ++i_;
            } else {
              break;
            }
          } else {
            nd.text += ch;
          }
        }
        break;
      }
      case '/':
        ++i_;
        nd.type = Node::slash;
        nd.repeat = count();
        break;
      case ':':
        ++i_;
        no_repeat("':'");
        nd.type = Node::colon;
        break;
      case 'P':
        ++i_;
        if (r < 0) fail("P needs a scale factor, as in 1P");
        nd.type = Node::scale;
        nd.n = neg ? -r : r;
        break;
      case 'X':
        ++i_;
        nd.type = Node::skip_x;
        nd.n = count();
        break;
      case 'T': {
        ++i_;
        no_repeat("T");
        const char c2 = peek();
        if (c2 == 'L' || c2 == 'R') {
          ++i_;
          nd.type = c2 == 'L' ? Node::tab_tl : Node::skip_x;
          nd.n = need_number(c2 == 'L' ? "TL" : "TR", 1);
        } else {
          nd.type = Node::tab_t;
          nd.n = need_number("T", 1);
        }
        break;
      }
      case 'S': {
        ++i_;
        no_repeat("S, SP, SS");
        const char c2 = peek();
        if (c2 == 'P' || c2 == 'S') ++i_;
        nd.type = c2 == 'P' ? Node::sign_plus : Node::sign_default;
        break;
      }
      case 'B': {
        ++i_;
        no_repeat("BN, BZ");
        const char c2 = peek();
        if (c2 != 'N' && c2 != 'Z') fail("B must be BN or BZ");
        ++i_;
        nd.type = Node::blank_mode;
        break;
      }
      case 'I':
      case 'F':
      case 'E':
      case 'D':
      case 'G':
      case 'A':
      case 'L':
        ++i_;
        nd.type = Node::data;
        nd.repeat = count();
        nd.code = c;
        if (c == 'E' && (peek() == 'S' || peek() == 'N')) {
          nd.code = peek() == 'N' ? 'N' : 'S';
          ++i_;
        }
        widths(nd);
        break;
      case 'H':
        fail("H edit descriptors are not supported");
      default:
        fail(std::string("unknown edit descriptor '") + (c ? std::string(1, c) : "") + "'");
    }
    v.push_back(std::move(nd));
  }

  bool dot() {
    if (peek() != '.') return false;
    ++i_;
    return true;
  }

  void exponent(Node& nd) {
    if (peek() != 'E') return;
    const size_t save = i_;
    ++i_;
    if (!std::isdigit(static_cast<unsigned char>(peek()))) {  // E of a following descriptor
      i_ = save;
      return;
    }
    nd.e = need_number("E", 1);
    if (nd.e > 9) fail("exponent digits above 9");
  }

  void widths(Node& nd) {
    const std::string name = descriptor(nd);
    switch (nd.code) {
      case 'I':
        nd.w = need_number(name.c_str(), 0);
        if (dot()) nd.d = need_number("'.' of I", 0);
        break;
      case 'F':
        nd.w = need_number(name.c_str(), 0);
        if (!dot()) fail("F needs Fw.d");
        nd.d = need_number("'.' of F", 0);
        break;
      case 'E':
      case 'S':
      case 'N':
      case 'D':
        nd.w = need_number(name.c_str(), 1);
        if (!dot()) fail(name + " needs w.d");
        nd.d = need_number("'.'", 0);
        if (nd.code != 'D') exponent(nd);
        break;
      case 'G':
        if (!number(nd.w)) fail("G needs a width");
        if (nd.w == 0) fail("G0 is not supported");
        if (dot()) {
          nd.d = need_number("'.' of G", 0);
          exponent(nd);
        }
        break;
      case 'A':
        if (number(nd.w) && nd.w == 0) fail("A0 is not allowed");
        break;
      case 'L':
        nd.w = need_number("L", 1);
        break;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ------------------------------------------------------------------ writer

// Widest field (with its blanks after) that the writer makes in one buffer.
constexpr int quick_columns = 128;

// The text to_chars gives for a finite a >= 0 to d decimals ("ip.fp", ip at
// least "0", no point for d = 0) into buf, its end returned. Below 2^53 with
// at most 17 decimals from the exact product of a's integer significand and
// 10^d in 128 bits, rounded to the nearest unit of 10^-d, ties to even (as
// to_chars rounds); otherwise, or where the units pass 2^63, by to_chars.
char* fixed_chars(char* buf, size_t size, double a, int d) {
  static constexpr uint64_t p10[18] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                       10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                       100000000000ull, 1000000000000ull, 10000000000000ull,
                                       100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                       100000000000000000ull};
  int e2 = 0;
  const double f = std::frexp(a, &e2);  // a = f 2^e2, 0.5 <= f < 1
  const int sh = 53 - e2;               // a = m / 2^sh, m = f 2^53 an integer
  if (a == 0 || a >= 9007199254740992.0 || d > 17 || sh > 120)
    return std::to_chars(buf, buf + size, a, std::chars_format::fixed, d).ptr;
  using u128 = unsigned __int128;
  const u128 prod = static_cast<u128>(static_cast<uint64_t>(std::ldexp(f, 53))) * p10[d];
  u128 q = prod >> sh;
  if (sh > 0) {
    const u128 rest = prod - (q << sh), half = u128{1} << (sh - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  if (q >> 63 != 0) return std::to_chars(buf, buf + size, a, std::chars_format::fixed, d).ptr;
  const uint64_t units = static_cast<uint64_t>(q);
  char* p = std::to_chars(buf, buf + size, units / p10[d]).ptr;
  if (d == 0) return p;
  *p++ = '.';
  uint64_t frac = units % p10[d];
  for (int k = d - 1; k >= 0; --k, frac /= 10) p[k] = static_cast<char>('0' + frac % 10);
  return p + d;
}

// F editing without a scale factor of a finite v: the field of w columns
// that fixed_digits, assemble and fit make, followed by pad blanks, put
// together in out (w + pad characters; every real of the result files is
// edited so). Asterisks over the w + pad columns when the field does not
// fit. False, nothing made, for a field wider than quick_columns or more
// decimals than fixed_digits converts in its small buffer: the caller then
// edits through them.
bool quick_fixed(double v, int w, int d, bool plus, int pad, char* out) {
  if (w < 1 || d < 0 || d > 60 || pad < 0 || w + pad > quick_columns) return false;
  char digits[400];
  const char* const end = fixed_chars(digits, sizeof digits, std::fabs(v), d);
  const char* const dot = std::find(static_cast<const char*>(digits), end, '.');
  const char* ib = digits;
  while (ib < dot && *ib == '0') ++ib;
  const char* const fb = dot < end ? dot + 1 : end;
  const bool zero_ip = ib == dot && d == 0;  // "0" for an empty integer part without decimals
  const char sg = std::signbit(v) ? '-' : (plus ? '+' : 0);
  const int nip = zero_ip ? 1 : static_cast<int>(dot - ib), nfp = static_cast<int>(end - fb);
  const int len0 = (sg ? 1 : 0) + nip + 1 + nfp;
  const bool lead0 = nip == 0 && len0 + 1 <= w;
  const int len = len0 + (lead0 ? 1 : 0);
  if (len > w) {
    std::fill_n(out, w + pad, '*');
    return true;
  }
  char* p = std::fill_n(out, w - len, ' ');
  if (sg) *p++ = sg;
  if (lead0 || zero_ip) *p++ = '0';
  else p = std::copy(ib, dot, p);
  *p++ = '.';
  p = std::copy(fb, end, p);
  std::fill_n(p, pad, ' ');
  return true;
}

// The decimals dec of the fixed form of Gw.d editing of a finite v; false
// for the exponent form. The choice compares |v| with the rounding limits
// 10^s (1 - 0.5 10^-d) computed in double precision, as the common Fortran
// run time does: a value that is the double nearest to such a limit counts
// as reaching it (9.9995 under G12.4 prints as 10.00).
bool g_fixed_decimals(double v, int d, int& dec) {
  dec = d - 1;
  if (v == 0) return true;
  auto pow10 = [](int x) {
    double r = 1.0;
    for (int i = 0; i < std::abs(x); ++i) r *= 10;
    return x >= 0 ? r : 1.0 / r;
  };
  const double m = std::fabs(v);
  const double exp_d = pow10(d);
  const double r_sc = 1 - 0.5 / exp_d;
  volatile double temp = 0.1 * r_sc;
  if (m < temp || 0.5 >= exp_d - m) return false;
  // mid: the number of integer digits plus one, by bisection over 0..d+1
  int mid = 0, low = 0, high = d + 1, lbound = 0, ubound = d + 1;
  while (low <= high) {
    mid = (low + high) / 2;
    temp = pow10(mid - 1) * r_sc;
    if (m < temp) {
      ubound = mid;
      if (ubound == lbound + 1) break;
      high = mid - 1;
    } else if (m > temp) {
      lbound = mid;
      if (ubound == lbound + 1) {
        ++mid;
        break;
      }
      low = mid + 1;
    } else {
      ++mid;
      break;
    }
  }
  dec = d - mid + 1;
  return true;
}

// Blanks after the fixed form of Gw.d editing: the width of the exponent.
int g_blanks(int e) { return e < 0 ? 4 : e + 2; }

class Writer {
 public:
  Writer(const std::string& fmt, std::span<const FArg> args) : fmt_(fmt), args_(args) {}

  enum class Flow { go_on, stop };

  std::vector<std::string> run(const std::vector<Node>& top, size_t revert) {
    Flow f = list(top, 0);
    while (f == Flow::go_on && next_ < args_.size()) {
      if (!consumed_) fail("no data edit descriptor for item " + std::to_string(next_ + 1));
      consumed_ = false;
      new_record();
      f = list(top, revert);
    }
    recs_.push_back(std::move(cur_));
    return std::move(recs_);
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw fformat_error("Format \"" + fmt_ + "\": " + why);
  }

  void tick() {
    if (++idle_ > max_idle) fail("no output from the format");
  }

  void put(std::string_view s) {
    if (pos_ + s.size() > max_record) fail("record too long");
    if (pos_ == cur_.size()) {  // at the end of the record: appended
      total_ += s.size();
      if (total_ > max_output) fail("too much output");
      cur_.append(s);
      pos_ = cur_.size();
      idle_ = 0;
      return;
    }
    if (pos_ > cur_.size()) {
      total_ += pos_ - cur_.size();
      cur_.resize(pos_, ' ');
    }
    const size_t end = pos_ + s.size();
    if (end > cur_.size()) {
      total_ += end - cur_.size();
      cur_.resize(end, ' ');
    }
    if (total_ > max_output) fail("too much output");
    cur_.replace(pos_, s.size(), s);
    pos_ = end;
    idle_ = 0;
  }

  void new_record() {
    total_ += 32;
    if (total_ > max_output) fail("too much output");
    idle_ = 0;
    recs_.push_back(std::move(cur_));
    cur_.clear();
    pos_ = 0;
  }

  Flow list(const std::vector<Node>& items, size_t from) {
    for (size_t i = from; i < items.size(); ++i) {
      const Node& nd = items[i];
      tick();
      switch (nd.type) {
        case Node::group:
          for (int r = 0; r < nd.repeat; ++r) {
            tick();
            if (list(nd.kids, 0) == Flow::stop) return Flow::stop;
          }
          break;
        case Node::data:
          for (int r = 0; r < nd.repeat; ++r) {
            if (next_ >= args_.size()) return Flow::stop;
            tick();
            try {
              char q[quick_columns];
              if (const int qn = quick_edit(nd, args_[next_], q); qn > 0)
                put(std::string_view(q, static_cast<size_t>(qn)));
              else
                put(edit(nd, args_[next_]));
            } catch (const fformat_error& e) {
              if (std::string_view(e.what()).starts_with("Format \"")) throw;
              fail("item " + std::to_string(next_ + 1) + ": " + e.what());
            }
            ++next_;
            consumed_ = true;
          }
          break;
        case Node::literal: put(nd.text); break;
        case Node::skip_x:
          pos_ += static_cast<size_t>(nd.n);
          if (pos_ > max_record) fail("record too long");
          break;
        case Node::tab_t: pos_ = static_cast<size_t>(nd.n - 1); break;
        case Node::tab_tl:
          pos_ = pos_ >= static_cast<size_t>(nd.n) ? pos_ - static_cast<size_t>(nd.n) : 0;
          break;
        case Node::slash:
          for (int r = 0; r < nd.repeat; ++r) new_record();
          break;
        case Node::colon:
          if (next_ >= args_.size()) return Flow::stop;
          break;
        case Node::scale: k_ = nd.n; break;
        case Node::sign_plus: plus_ = true; break;
        case Node::sign_default: plus_ = false; break;
        case Node::blank_mode: break;
      }
    }
    return Flow::go_on;
  }

  [[noreturn]] void mismatch(const Node& nd, const char* what) const {
    fail("item " + std::to_string(next_ + 1) + " is " + what + ", which edit descriptor " +
         descriptor(nd) + " cannot write");
  }

  std::string text_field(const std::string& s, int w) const {
    if (w < 0) return s;
    const auto uw = static_cast<size_t>(w);
    if (s.size() >= uw) return s.substr(0, uw);
    return std::string(uw - s.size(), ' ') + s;
  }

  // The columns of the field of a finite real under F without a scale
  // factor or under the fixed form of G, made into q as edit would make
  // them; 0 where edit makes the field.
  int quick_edit(const Node& nd, const FArg& a, char* q) const {
    if (a.kind() != FArg::Kind::real || !std::isfinite(a.real())) return 0;
    const double v = a.real();
    if (nd.code == 'F') return k_ == 0 && quick_fixed(v, nd.w, std::max(nd.d, 0), plus_, 0, q) ? nd.w : 0;
    if (nd.code != 'G' || nd.d < 1) return 0;
    const int n = g_blanks(nd.e);
    int dec = 0;
    if (!g_fixed_decimals(v, nd.d, dec) || nd.w - n < 1) return 0;
    return quick_fixed(v, nd.w - n, dec, plus_, n, q) ? nd.w : 0;
  }

  std::string edit(const Node& nd, const FArg& a) const {
    switch (a.kind()) {
      case FArg::Kind::integer:
        if (nd.code == 'I') return edit_i(a.integer(), nd.w, nd.d, plus_);
        if (nd.code == 'G') return edit_i(a.integer(), nd.w, -1, plus_);
        mismatch(nd, "an integer");
      case FArg::Kind::real:
        switch (nd.code) {
          case 'F': return edit_f(a.real(), nd.w, nd.d, k_, plus_);
          case 'E':
          case 'D':
          case 'S':
          case 'N': return edit_e(a.real(), nd.w, nd.d, nd.e, k_, nd.code, plus_);
          case 'G':
            if (nd.d < 0) fail("a real needs Gw.d");
            return edit_g(a.real(), nd.w, nd.d, nd.e, k_, plus_);
          default: mismatch(nd, "a real");
        }
      case FArg::Kind::text:
        if (nd.code == 'A' || nd.code == 'G') return text_field(a.text(), nd.w);
        mismatch(nd, "a text");
      case FArg::Kind::logical:
        if (nd.code == 'L' || nd.code == 'G') return text_field(a.logical() ? "T" : "F", nd.w);
        mismatch(nd, "a logical");
    }
    return {};
  }

  const std::string& fmt_;
  std::span<const FArg> args_;
  size_t next_ = 0;
  bool consumed_ = false;
  std::vector<std::string> recs_;
  std::string cur_;
  size_t pos_ = 0;
  int k_ = 0;
  bool plus_ = false;
  size_t total_ = 0;
  uint64_t idle_ = 0;
};

bool numeric_only(const std::vector<Node>& items, int& ndata, std::string* why) {
  for (const Node& nd : items) {
    switch (nd.type) {
      case Node::group:
        if (!numeric_only(nd.kids, ndata, why)) return false;
        break;
      case Node::data:
        if (nd.code == 'A' || nd.code == 'L') {
          if (why) *why = "edit descriptor " + descriptor(nd) + " is not a numeric one";
          return false;
        }
        ++ndata;
        break;
      case Node::literal:
        if (why) *why = "literal texts are not allowed";
        return false;
      default: break;
    }
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------ single edits

std::string edit_i(int64_t v, int w, int m, bool plus) {
  // Iw, the common case of every listing: digits straight into the field.
  if (m < 0 && !plus && w > 0) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    const auto len = static_cast<size_t>(r.ptr - buf);
    const auto uw = static_cast<size_t>(w);
    if (len > uw) return stars(w);
    std::string s(uw, ' ');
    std::copy(buf, r.ptr, s.begin() + static_cast<std::ptrdiff_t>(uw - len));
    return s;
  }
  if (m == 0 && v == 0) return std::string(static_cast<size_t>(std::max(w, 1)), ' ');
  const uint64_t u = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string s = std::to_string(u);
  if (m > 0 && static_cast<int>(s.size()) < m) s.insert(0, static_cast<size_t>(m) - s.size(), '0');
  return fit(sign_of(v < 0, plus) + s, w);
}

std::string edit_f(double v, int w, int d, int k, bool plus) {
  if (!std::isfinite(v)) return infnan(v, w, plus);
  if (d < 0) d = 0;
  if (std::string q(static_cast<size_t>(std::max(w, 0)), ' '); k == 0 && quick_fixed(v, w, d, plus, 0, q.data()))
    return q;
  const double a = std::fabs(v);
  std::string ip, fp;
  if (k == 0) {
    fixed_digits(a, d, ip, fp);
  } else if (d + k >= 0) {
    // value times 10^k to d decimals = value to d+k decimals, point moved
    fixed_digits(a, d + k, ip, fp);
    std::string all = ip + fp;
    long il = static_cast<long>(ip.size()) + k;
    if (il < 0) {
      all.insert(0, static_cast<size_t>(-il), '0');
      il = 0;
    }
    ip = all.substr(0, static_cast<size_t>(il));
    fp = all.substr(static_cast<size_t>(il));
    const size_t nz = ip.find_first_not_of('0');
    ip.erase(0, nz == std::string::npos ? ip.size() : nz);
  } else {
    fixed_digits(a * std::pow(10.0, k), d, ip, fp);
  }
  if (ip.empty() && d == 0) ip = "0";
  return assemble(sign_of(std::signbit(v), plus), ip, fp, "", w);
}

std::string edit_e(double v, int w, int d, int e, int k, char form, bool plus) {
  if (!std::isfinite(v)) return infnan(v, w, plus);
  if (d < 0) d = 0;
  if (form == 'S' || form == 'N') k = 0;
  if ((form == 'E' || form == 'D') && !(k > -d && k < d + 2))
    throw fformat_error("scale factor " + std::to_string(k) + "P out of range for E editing");
  const double a = std::fabs(v);
  std::string ip, fp, dig;
  int x = 0;
  if (a == 0) {
    // as many zeros before the point as the scale factor puts digits there
    ip = form == 'S' || form == 'N' ? "0" : std::string(static_cast<size_t>(std::max(k, 0)), '0');
    fp.assign(static_cast<size_t>(form == 'E' || form == 'D' ? (k > 0 ? d - k + 1 : d) : d), '0');
  } else if (form == 'S') {
    int p = 0;
    sci_digits(a, d + 1, dig, p);
    x = p;
    ip = dig.substr(0, 1);
    fp = dig.substr(1);
  } else if (form == 'N') {
    // exponent a multiple of 3 below the exact value's, the significand
    // rounded to d decimals; a carry to 1000 moves to the next multiple
    int p = 0;
    sci_digits(a, 40, dig, p);
    x = p - mod3(p);
    sci_digits(a, p - x + 1 + d, dig, p);
    int intd = p - x + 1;
    if (intd > 3) {
      x += 3;
      intd = 1;
      dig = "1";
    }
    dig.resize(static_cast<size_t>(intd + d), '0');
    ip = dig.substr(0, static_cast<size_t>(intd));
    fp = dig.substr(static_cast<size_t>(intd));
  } else {
    int p = 0;
    sci_digits(a, k <= 0 ? d + k : d + 1, dig, p);
    x = p + 1 - k;
    if (k <= 0) {
      fp = std::string(static_cast<size_t>(-k), '0') + dig;
    } else {
      ip = dig.substr(0, static_cast<size_t>(k));
      fp = dig.substr(static_cast<size_t>(k));
    }
  }
  const char letter = form == 'D' ? 'D' : 'E';
  const int ax = std::abs(x);
  std::string xd = std::to_string(ax);
  std::string tail(1, x < 0 ? '-' : '+');
  if (e < 0) {
    if (ax > 999) return stars(w);
    if (ax <= 99) tail.insert(0, 1, letter);
    xd.insert(0, (ax <= 99 ? 2 : 3) - xd.size(), '0');
  } else {
    if (static_cast<int>(xd.size()) > e) return stars(w);
    tail.insert(0, 1, letter);
    xd.insert(0, static_cast<size_t>(e) - xd.size(), '0');
  }
  tail += xd;
  return assemble(sign_of(std::signbit(v), plus), ip, fp, tail, w);
}

std::string edit_g(double v, int w, int d, int e, int k, bool plus) {
  if (!std::isfinite(v)) return infnan(v, w, plus);
  if (d < 1) throw fformat_error("G editing of a real needs d at least 1");
  const int n = g_blanks(e);
  int dec = 0;
  if (!g_fixed_decimals(v, d, dec)) return edit_e(v, w, d, e, k, 'E', plus);
  if (w - n < 1) return stars(w);
  if (std::string q(static_cast<size_t>(w), ' '); quick_fixed(v, w - n, dec, plus, n, q.data())) return q;
  std::string f = edit_f(v, w - n, dec, 0, plus);
  if (f[0] == '*') return stars(w);
  return f + std::string(static_cast<size_t>(n), ' ');
}

std::string edit_gs(double v, int w, int d) {
  int dec = 0;
  if (!std::isfinite(v) || d < 2 || g_fixed_decimals(v, d, dec)) return edit_g(v, w, d);
  return edit_e(v, w, d - 1, -1, 0, 'S');
}

std::string edit_fe(double v, int w, int d) {
  if (!std::isfinite(v)) return edit_f(v, w, d);
  std::string f = edit_f(v, w, d);
  // two significant digits from 10^(1-d) on, as the digits of the field show it
  const size_t first = f.find_first_of("123456789");
  const size_t point = f.find('.');
  const bool two = v == 0 || (first != std::string::npos && point != std::string::npos &&
                              (first < point ? point - first + static_cast<size_t>(d) : f.size() - first) >= 2);
  if (two && f[0] == ' ') return f;
  const std::string e = edit_e(v, w, d + 1, -1, 0, 'S');
  if (e[0] == ' ') return e;
  // too narrow for the E form with its blank: widened to its own length
  const std::string wide = edit_e(v, d + 16, d + 1, -1, 0, 'S');
  return " " + wide.substr(wide.find_first_not_of(' '));
}

// ------------------------------------------------------------------ formats

FFormat::FFormat(std::string_view fmt) : text_(fmt) { top_ = Parser(text_).parse(revert_); }
FFormat::FFormat(const FFormat&) = default;
FFormat::FFormat(FFormat&&) noexcept = default;
FFormat& FFormat::operator=(const FFormat&) = default;
FFormat& FFormat::operator=(FFormat&&) noexcept = default;
FFormat::~FFormat() = default;

std::vector<std::string> FFormat::lines(std::span<const FArg> args) const {
  return Writer(text_, args).run(top_, revert_);
}

std::string FFormat::line(std::span<const FArg> args) const {
  std::vector<std::string> r = lines(args);
  std::string s = std::move(r[0]);
  for (size_t i = 1; i < r.size(); ++i) (s += '\n') += r[i];
  return s;
}

std::vector<std::string> fformat_lines(std::string_view fmt, std::initializer_list<FArg> args) {
  return FFormat(fmt).lines(args);
}
std::vector<std::string> fformat_lines(std::string_view fmt, std::span<const FArg> args) {
  return FFormat(fmt).lines(args);
}
std::string fformat(std::string_view fmt, std::initializer_list<FArg> args) {
  return FFormat(fmt).line(args);
}
std::string fformat(std::string_view fmt, std::span<const FArg> args) {
  return FFormat(fmt).line(args);
}

bool fformat_check(std::string_view fmt, std::string* why) {
  try {
    FFormat f(fmt);
    int ndata = 0;
    if (!numeric_only(f.top_, ndata, why)) return false;
    if (ndata == 0) {
      if (why) *why = "no numeric edit descriptor";
      return false;
    }
  } catch (const fformat_error& e) {
    if (why) *why = e.what();
    return false;
  }
  if (why) why->clear();
  return true;
}

}  // namespace tvn
