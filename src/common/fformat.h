// Laid-out text lines from Fortran-style format texts: the program's fixed
// layouts are given as edit descriptors, e.g.
//   fformat("(a,t52,'=',g14.6)", {"Log likelihood", logl})
//   fformat_lines("(1x,10g12.4)", values)      // ten values to a line
// Supported: Iw Iw.m Fw.d Ew.d Ew.dEe ESw.d[Ee] ENw.d[Ee] Dw.d Gw.d Gw.dEe
// (G also for integers, texts and logicals) A Aw Lw, nX Tn TLn TRn,
// '...' "..." literals, / : kP SP SS S BN BZ (the last two without effect),
// repeat counts, nested groups and format reversion. I0 and F0.d give the
// minimal width. A field too narrow for its value is filled with asterisks.
//
// A malformed format, an item whose type does not fit its edit descriptor
// (I for a real, F for an integer...) and a format without data edit
// descriptors for the items given throw fformat_error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tvn {

struct fformat_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One output item: an integer, a real, a text or a logical.
class FArg {
 public:
  enum class Kind { integer, real, text, logical };

  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  FArg(T v) : kind_(Kind::integer), i_(static_cast<int64_t>(v)) {}
  FArg(double v) : kind_(Kind::real), r_(v) {}
  FArg(float v) : kind_(Kind::real), r_(v) {}
  FArg(bool v) : kind_(Kind::logical), l_(v) {}
  FArg(char c) : kind_(Kind::text), s_(1, c) {}
  FArg(const char* s) : kind_(Kind::text), s_(s) {}
  FArg(std::string_view s) : kind_(Kind::text), s_(s) {}
  FArg(const std::string& s) : kind_(Kind::text), s_(s) {}

  Kind kind() const { return kind_; }
  int64_t integer() const { return i_; }
  double real() const { return r_; }
  const std::string& text() const { return s_; }
  bool logical() const { return l_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double r_ = 0;
  bool l_ = false;
  std::string s_;
};

// A format text parsed once, for writing many lines with it.
class FFormat {
 public:
  // Throws fformat_error when the text is not a valid format.
  explicit FFormat(std::string_view fmt);
  FFormat(const FFormat&);
  FFormat(FFormat&&) noexcept;
  FFormat& operator=(const FFormat&);
  FFormat& operator=(FFormat&&) noexcept;
  ~FFormat();
  // The output records: "/" and format reversion start a new one.
  std::vector<std::string> lines(std::span<const FArg> args) const;
  std::vector<std::string> lines(std::initializer_list<FArg> args) const {
    return lines(std::span<const FArg>(args.begin(), args.size()));
  }
  // The records joined by '\n'.
  std::string line(std::span<const FArg> args) const;
  std::string line(std::initializer_list<FArg> args) const {
    return line(std::span<const FArg>(args.begin(), args.size()));
  }
  const std::string& text() const { return text_; }

  struct Node;

 private:
  std::string text_;
  std::vector<Node> top_;
  size_t revert_ = 0;  // where reversion restarts: the last top-level group
  friend bool fformat_check(std::string_view, std::string*);
};

std::vector<std::string> fformat_lines(std::string_view fmt, std::initializer_list<FArg> args);
std::vector<std::string> fformat_lines(std::string_view fmt, std::span<const FArg> args);
std::string fformat(std::string_view fmt, std::initializer_list<FArg> args);
std::string fformat(std::string_view fmt, std::span<const FArg> args);

// Validates a format text that comes from outside (a user's option): true
// when it is well formed, holds at least one numeric edit descriptor and
// nothing but numeric (I F E ES EN D G), positioning (X T TL TR / :) and
// mode (kP SP SS S BN BZ) descriptors. Otherwise false with the reason.
bool fformat_check(std::string_view fmt, std::string* why);

// Single edit descriptors with the full rules; plus = SP mode, k = scale
// factor. edit_i: m < 0 means no minimum of digits; w = 0 minimal width.
// edit_e: form 'E', 'D', 'S' (ES) or 'N' (EN); e < 0 = exponent digits not
// given. edit_g: real G editing (throws for d < 1).
std::string edit_i(int64_t v, int w, int m = -1, bool plus = false);
std::string edit_f(double v, int w, int d, int k = 0, bool plus = false);
std::string edit_e(double v, int w, int d, int e = -1, int k = 0, char form = 'E',
                   bool plus = false);
std::string edit_g(double v, int w, int d, int e = -1, int k = 0, bool plus = false);

// Fields of values in the units of the data, whose size the units set: each
// shows the value to its digits at any size and leaves a blank before it.
// edit_gs: Gw.d, its exponent form the ES form of the same d significant
// digits (G's own form fills the field for a negative value: -0.123457E+07
// under G13.6). edit_fe: Fw.d where it shows two significant digits or more
// and leaves a blank, else the ES form of d+2 significant digits, widened
// beyond w columns where these cannot hold it and its blank.
std::string edit_gs(double v, int w, int d);
std::string edit_fe(double v, int w, int d);

}  // namespace tvn
