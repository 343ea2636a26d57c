// Values read free-format from a text line, as list-directed input reads
// them: values separated by blanks (tabs, a carriage return) or by a comma
// with optional blanks around it; "/" ends the list; r*v stands for r
// copies of v and r* for r null values; two commas in a row (or a comma
// first) give a null value.
//
// Every read says what it found. A value that is not of the type asked for
// (an integer "1.5" or "1e3", an integer beyond its range, a real beyond the
// double range, Infinity or NaN, a text where a number is wanted) is `bad`;
// a null value is `null`; past the last value (end of line or "/") `end`.
// On anything but `ok` the target keeps its value.
//
//   FreeReader r(line);
//   int32_t code; double y;
//   if (r.next(code) != ReadStatus::ok || r.next(y) != ReadStatus::ok) ... r.last() ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

enum class ReadStatus { ok, end, bad, null };

// "ok", "end", "bad", "null" (for messages and test output).
const char* status_name(ReadStatus s);

class FreeReader {
 public:
  // The line must outlive the reader.
  explicit FreeReader(std::string_view line) : s_(line) {}
  FreeReader(const FreeReader&) = delete;
  FreeReader& operator=(const FreeReader&) = delete;

  // Integers: optional sign and digits only. Reals: Fortran forms such as
  // 5, -.5, 1.E4, 1.5D-3, 2.5e+07, 1.0-3 (= 1.0e-3). Texts: a value up to
  // the next separator, or quoted with ' or " (a doubled quote stands for
  // one). The value is consumed whatever the status.
  ReadStatus next(int32_t& v);
  ReadStatus next(int64_t& v);
  ReadStatus next(double& v);
  ReadStatus next(float& v);
  ReadStatus next(std::string& v);
  // Passes over one value: ok, null or end.
  ReadStatus skip();

  // Text of the value last read (after any r*), for messages.
  std::string_view last() const { return tok_; }
  // Column (from 1) where the value last read begins; 0 before the first.
  size_t column() const { return col_; }

 private:
  enum class Tok { value, null, end };
  Tok take();
  Tok scan();
  void value_token();
  void separator();
  template <class T>
  ReadStatus next_int(T& v);
  template <class T>
  ReadStatus next_real(T& v);
  template <class T>
  bool quick(T& v);

  std::string_view s_;
  size_t i_ = 0;
  bool slashed_ = false;
  int64_t repeat_ = 0;  // further copies of the current value
  bool rep_null_ = false;
  std::string_view tok_;   // the current value (raw, or the quoted text in qbuf_)
  std::string qbuf_;
  bool quoted_ = false;
  bool malformed_ = false;  // bad repeat count or quoting
  size_t col_ = 0;
};

// The values left to r on its line, passed over; a comment (a value that
// begins with "#") ends the line.
int32_t values_left(FreeReader& r);

// All values of a line: `ok` when every value was read (the vector then
// holds them all), else the status of the first value that failed (`bad`
// or `null`) with the values before it in the vector. A repeat count is at
// most 2147483647; a line of more than 2^26 values is `bad`.
ReadStatus read_all(std::string_view line, std::vector<int32_t>& out);
ReadStatus read_all(std::string_view line, std::vector<int64_t>& out);
ReadStatus read_all(std::string_view line, std::vector<double>& out);
ReadStatus read_all(std::string_view line, std::vector<float>& out);
ReadStatus read_all(std::string_view line, std::vector<std::string>& out);

class LineReader;

// The n values of one item of a text file, starting on the next line of in:
// the values may continue over further lines, values after the n-th on the
// last line are passed over. False on a bad or null value, a "/" (it would
// leave values unset) or the end of the file; line holds the last line read.
bool read_item(LineReader& in, std::string& line, double* out, int32_t n);
bool read_item(LineReader& in, std::string& line, int32_t* out, int32_t n);

// read_item for an input read whole: the n values, over one line or more,
// and nothing after the n-th on its line but a comment ("#"). What it
// found: `ok`; `end` (the file ends after `count` values); `bad` (a value
// that does not read, or a "/"; `text` empty for a null value); or
// `surplus` (values after the n-th: `text` the first of them, `left` how
// many). `line` is the number of the line of the fault.
struct ItemRead {
  enum class Got { ok, end, bad, surplus };
  Got kind = Got::ok;
  int32_t count = 0;
  int64_t line = 0;
  std::string text;
  int32_t left = 0;
  bool ok() const { return kind == Got::ok; }
  // The fault in words, for a message ("" when ok): what: the item.
  std::string fault(const std::string& what) const;
};
ItemRead read_item_whole(LineReader& in, std::string& line, double* out, int32_t n);
ItemRead read_item_whole(LineReader& in, std::string& line, int32_t* out, int32_t n);

}  // namespace tvn
