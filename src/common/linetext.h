// A text file held in memory for repeated passes (the data and pedigree
// files of the set-up): its bytes, its lines as LineReader splits them, and
// the values of every plain line (numbers and blanks only) converted once,
// by the threads in fixed tiles. A pass reads its records from here as from
// the file: a line that is not plain is read from its text by the
// free-format reader, so that the values, skips and stops are those of the
// pass over the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/freeread.h"
#include "common/messages.h"

namespace tvn::linetext {

// The values a plain line keeps: reals (every value reads as a real), or
// integers (digits and signs only, every value an int32_t).
enum class Kind { reals, integers };

class Text {
 public:
  // The file's text and lines; false (nothing kept) for a file that is not
  // regular, larger than limit bytes, unreadable or with a line beyond
  // max_line characters: the passes then read it from the file.
  bool load(const std::string& path, int64_t limit, size_t max_line, Kind kind = Kind::reals);
  // What load(path, limit, max_line, Kind::integers) keeps of a file the
  // program has just written from bytes, every line of it nint integers
  // (those of line k at ints[k * nint]), without reading the file back and
  // converting its lines.
  bool adopt_integers(const std::string& path, std::string&& bytes, const std::vector<int32_t>& ints, int nint,
                      int64_t limit, size_t max_line);
  // Whether the file at path still holds exactly the bytes kept.
  bool same_as(const std::string& path) const;
  void clear();
  bool empty() const { return lines() == 0 && bytes_.empty(); }

  int64_t lines() const { return static_cast<int64_t>(len_.size()); }
  std::string_view line(int64_t k) const {
    return {bytes_.data() + beg_[static_cast<size_t>(k)], len_[static_cast<size_t>(k)]};
  }
  // Values of a plain line (integers exact); -1 for a line read from its text.
  int32_t nvalues(int64_t k) const { return nv_[static_cast<size_t>(k)]; }
  const double* values(int64_t k) const { return vals_.get() + voff_[static_cast<size_t>(k)]; }
  // The first value of a plain line as the free-format reader reads an
  // integer from its text; false when it does not read as one.
  bool first_int(int64_t k, int32_t& v) const {
    if (!int0ok_[static_cast<size_t>(k)]) return false;
    v = int0_[static_cast<size_t>(k)];
    return true;
  }

 private:
  void split_lines();
  void convert_lines(Kind kind);
  std::string path_;
  std::string bytes_;
  std::vector<int64_t> beg_;
  std::vector<uint32_t> len_;
  std::vector<int32_t> nv_;
  std::vector<int64_t> voff_;
  std::unique_ptr<double[]> vals_;  // written by the threads, never filled beforehand
  std::vector<int32_t> int0_;
  std::vector<uint8_t> int0ok_;
};

// The file held for the units that read it, and an entry per unit, in a
// table that grows as the units come.
constexpr int64_t held_limit = int64_t{1} << 30;  // bytes of the largest file held
template <class Entry>
struct Held {
  bool on = false;
  Text text;
  std::vector<Entry> units;
  Entry& of(int iunit) {
    if (iunit < 0) stop_tag("held file unit");
    if (static_cast<size_t>(iunit) >= units.size()) units.resize(static_cast<size_t>(iunit) + 1);
    return units[static_cast<size_t>(iunit)];
  }
  // off: the memory returned and every unit back to reading its file
  void hold(bool o) {
    on = o;
    if (o) return;
    text.clear();
    std::fill(units.begin(), units.end(), Entry{});
  }
};

// The lines of one record, for messages: those (from 1) of its first and
// last value, the values each of them holds, and the values of the last
// line beyond the record's.
struct RecordLines {
  int64_t first = 0, last = 0;
  int32_t nfirst = 0, nlast = 0;
  int32_t left = 0;
};

// A value of a record that did not read: its line (from 1) and its text (a
// null value: empty; the "/" that ends a record short).
struct BadValue {
  int64_t line = 0;
  std::string text;
};

// The values of one record, which may continue over several lines, from
// line 'next' on; next is left at the line after the last one taken.
class Values {
 public:
  enum class Got { ok, bad, eof };
  Values(const Text& t, int64_t& next) : t_(t), next_(next), start_(next) {}
  // a real of the plain line being read is taken here; the rest in take
  Got next(double& v) {
    if (cur_ >= 0 && !r_ && pos_ < t_.nvalues(cur_)) {
      v = t_.values(cur_)[pos_++];
      return Got::ok;
    }
    return take(v);
  }
  Got next(int32_t& v);
  // Values left on the line of the last value taken (those of a line read
  // from its text are passed over); 0 before the first.
  int32_t left();
  // Where the values taken stood, with left values beyond them.
  RecordLines lines(int32_t left) const;
  // The value that did not read, and its line.
  const BadValue& bad() const { return bad_; }

 private:
  bool open_line();
  Got status(ReadStatus s, const FreeReader& r);
  template <class T>
  Got take(T& v);
  const Text& t_;
  int64_t& next_;
  int64_t start_;     // the first line looked at
  int64_t cur_ = -1;  // the line being read, -1 before the first
  int32_t pos_ = 0;   // values of a plain line taken
  std::optional<FreeReader> r_;  // the reader of a line read from its text
  BadValue bad_;
};

}  // namespace tvn::linetext
