// The data file in memory: lines split as the line reader splits them, plain
// lines converted once by the threads in fixed tiles of lines, the tiles
// joined in line order, so the store is the same whatever the thread count.
#include "common/linetext.h"

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/freeread.h"
#include "common/units.h"

namespace tvn::linetext {

namespace {

constexpr int64_t kChunk = int64_t{1} << 20;  // bytes per tile of the line split
constexpr int64_t kTile = 4096;               // lines per tile of the conversion

constexpr int64_t kPart = int64_t{4} << 20;  // bytes per part of a file read by the team

// The n bytes of the open file fd, read by the team in fixed parts, each
// handed to part(offset, bytes, length) on its thread; into: where the
// bytes go (part [at, at + len) at into + at), or none for a buffer per
// thread. False if a read or a part fails, or the file holds more than n
// bytes (it grew meanwhile).
template <class Part>
bool read_parts(int fd, int64_t n, char* into, Part&& part) {
  const int64_t nparts = (n + kPart - 1) / kPart;
  bool ok = true;
#pragma omp parallel if (nparts >= 2) reduction(&& : ok)
  {
    std::vector<char> buf(into ? 0 : static_cast<size_t>(std::min(n, kPart)));
#pragma omp for schedule(dynamic, 1)
    for (int64_t q = 0; q < nparts; ++q) {
      const int64_t at = q * kPart, len = std::min(kPart, n - at);
      char* const dst = into ? into + at : buf.data();
      ok = ok && read_fd_at(fd, at, static_cast<size_t>(len), dst) && part(at, dst, len);
    }
  }
  char extra = 0;
  return ok && ::pread(fd, &extra, 1, static_cast<off_t>(n)) == 0;
}

// The open regular file of at most limit bytes and its size; -1 otherwise.
int64_t regular_size(int fd, int64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return -1;
  return static_cast<int64_t>(st.st_size);
}

// The whole of a regular file of at most limit bytes; false otherwise.
bool read_file(const std::string& path, int64_t limit, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const int64_t n = regular_size(fd, limit);
  bool ok = n >= 0;
  if (ok) {
    out.resize(static_cast<size_t>(n));
    ok = read_parts(fd, n, out.data(), [](int64_t, const char*, int64_t) { return true; });
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

// Numbers and blanks only: no separators, quotes, repeats or slashes, whose
// reading depends on the kind of value asked for.
bool plain_chars(std::string_view s, Kind kind) {
  for (const char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '+' || c == '-';
    if (kind == Kind::reals) ok = ok || c == '.' || c == 'e' || c == 'E' || c == 'd' || c == 'D';
    if (!ok) return false;
  }
  return true;
}

// Values of a plain line: one per blank-separated item, when it converts
// (such a line holds no separators but blanks, no repeats, no quotes).
int32_t count_items(std::string_view s) {
  int32_t n = 0;
  bool in = false;
  for (const char c : s) {
    const bool blank = c == ' ' || c == '\t';
    if (!blank && !in) ++n;
    in = !blank;
  }
  return n;
}

// The n values of a plain line into out; false if one does not read or the
// line holds another number of them.
template <class T>
bool convert(std::string_view s, double* out, int32_t n) {
  FreeReader r(s);
  T x = 0;
  ReadStatus st;
  int32_t k = 0;
  while ((st = r.next(x)) == ReadStatus::ok) {
    if (k == n) return false;
    out[k++] = static_cast<double>(x);
  }
  return st == ReadStatus::end && k == n;
}

}  // namespace

void Text::clear() {
  path_.clear();
  std::string().swap(bytes_);
  std::vector<int64_t>().swap(beg_);
  std::vector<uint32_t>().swap(len_);
  std::vector<int32_t>().swap(nv_);
  std::vector<int64_t>().swap(voff_);
  vals_.reset();
  std::vector<int32_t>().swap(int0_);
  std::vector<uint8_t>().swap(int0ok_);
}

bool Text::load(const std::string& path, int64_t limit, size_t max_line, Kind kind) {
  clear();
  if (!read_file(path, limit, bytes_)) return false;
  split_lines();
  for (const uint32_t n : len_)
    if (n > max_line) {
      clear();
      return false;
    }
  convert_lines(kind);
  path_ = path;
  return true;
}

bool Text::adopt_integers(const std::string& path, std::string&& bytes, const std::vector<int32_t>& ints, int nint,
                          int64_t limit, size_t max_line) {
  clear();
  if (static_cast<int64_t>(bytes.size()) > limit) return false;
  bytes_ = std::move(bytes);
  split_lines();
  for (const uint32_t n : len_)
    if (n > max_line) {
      clear();
      return false;
    }
  const int64_t nl = lines();
  path_ = path;
  if (nint < 1 || static_cast<int64_t>(ints.size()) != nl * nint) {
    convert_lines(Kind::integers);  // not the lines described: converted as read
    return true;
  }
  nv_.assign(static_cast<size_t>(nl), nint);
  voff_.resize(static_cast<size_t>(nl) + 1);
  int0_.resize(static_cast<size_t>(nl));
  int0ok_.assign(static_cast<size_t>(nl), 1);
  vals_.reset(new double[static_cast<size_t>(nl * nint)]);
#pragma omp parallel for schedule(static) if (nl >= 2 * kTile)
  for (int64_t k = 0; k < nl; ++k) {
    const int64_t at = k * nint;
    voff_[static_cast<size_t>(k)] = at;
    int0_[static_cast<size_t>(k)] = ints[static_cast<size_t>(at)];
    for (int c = 0; c < nint; ++c) vals_[static_cast<size_t>(at + c)] = ints[static_cast<size_t>(at + c)];
  }
  voff_[static_cast<size_t>(nl)] = nl * nint;
  return true;
}

bool Text::same_as(const std::string& path) const {
  if (path != path_) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto n = static_cast<int64_t>(bytes_.size());
  // part by part against the bytes kept
  const bool same = regular_size(fd, n) == n && read_parts(fd, n, nullptr, [&](int64_t at, const char* b, int64_t len) {
                      return std::memcmp(bytes_.data() + at, b, static_cast<size_t>(len)) == 0;
                    });
  ::close(fd);
  return same;
}

// Line ends as the line reader takes them: "\n", "\r" or "\r\n"; a last
// line without an end counts when it is not empty.
void Text::split_lines() {
  const int64_t n = static_cast<int64_t>(bytes_.size());
  const char* b = bytes_.data();
  const int64_t nchunk = (n + kChunk - 1) / kChunk;
  std::vector<std::vector<int64_t>> ends(static_cast<size_t>(nchunk));
#pragma omp parallel for schedule(dynamic, 1) if (nchunk >= 2)
  for (int64_t c = 0; c < nchunk; ++c) {
    auto& e = ends[static_cast<size_t>(c)];
    const int64_t hi = std::min(n, (c + 1) * kChunk);
    for (int64_t i = c * kChunk; i < hi; ++i) {
      const char ch = b[i];
      if (ch == '\r' || (ch == '\n' && !(i > 0 && b[i - 1] == '\r'))) e.push_back(i);
    }
  }
  size_t total = 0;
  for (const auto& e : ends) total += e.size();
  beg_.reserve(total + 1);
  len_.reserve(total + 1);
  int64_t beg = 0;
  for (const auto& e : ends)
    for (const int64_t at : e) {
      beg_.push_back(beg);
      len_.push_back(static_cast<uint32_t>(std::min<int64_t>(at - beg, UINT32_MAX)));
      beg = at + (b[at] == '\r' && at + 1 < n && b[at + 1] == '\n' ? 2 : 1);
    }
  if (beg < n) {
    beg_.push_back(beg);
    len_.push_back(static_cast<uint32_t>(std::min<int64_t>(n - beg, UINT32_MAX)));
  }
}

// Every plain line whose values all read as values of the kind keeps them;
// any other line is read from its text. The items of the plain lines are
// counted first, so that each line converts straight into its place: a
// line that then does not convert leaves its place unused.
void Text::convert_lines(Kind kind) {
  const int64_t nl = lines();
  const int64_t ntile = (nl + kTile - 1) / kTile;
  nv_.assign(static_cast<size_t>(nl), -1);
  voff_.assign(static_cast<size_t>(nl) + 1, 0);
  int0_.assign(static_cast<size_t>(nl), 0);
  int0ok_.assign(static_cast<size_t>(nl), 0);
  std::vector<int64_t> base(static_cast<size_t>(ntile) + 1, 0);
#pragma omp parallel for schedule(dynamic, 1) if (ntile >= 2)
  for (int64_t t = 0; t < ntile; ++t) {
    const int64_t hi = std::min(nl, (t + 1) * kTile);
    int64_t n = 0;
    for (int64_t k = t * kTile; k < hi; ++k) {
      const std::string_view s = line(k);
      if (!plain_chars(s, kind)) continue;
      const int32_t c = count_items(s);
      nv_[static_cast<size_t>(k)] = c;
      n += c;
    }
    base[static_cast<size_t>(t) + 1] = n;
  }
  for (int64_t t = 0; t < ntile; ++t) base[static_cast<size_t>(t) + 1] += base[static_cast<size_t>(t)];
  vals_.reset(new double[static_cast<size_t>(std::max<int64_t>(base.back(), 1))]);
#pragma omp parallel for schedule(dynamic, 1) if (ntile >= 2)
  for (int64_t t = 0; t < ntile; ++t) {
    const int64_t hi = std::min(nl, (t + 1) * kTile);
    int64_t at = base[static_cast<size_t>(t)];
    for (int64_t k = t * kTile; k < hi; ++k) {
      int32_t& nv = nv_[static_cast<size_t>(k)];
      voff_[static_cast<size_t>(k)] = at;
      if (nv < 0) continue;
      at += nv;
      const std::string_view s = line(k);
      double* const v = vals_.get() + voff_[static_cast<size_t>(k)];
      if (!(kind == Kind::reals ? convert<double>(s, v, nv) : convert<int32_t>(s, v, nv))) {
        nv = -1;
        continue;
      }
      // the first value read as an integer (a trait number) from the text
      // now; on an integer line it is the first value converted
      int32_t x = 0;
      const bool ok = kind == Kind::integers ? nv > 0 : FreeReader(s).next(x) == ReadStatus::ok;
      if (ok) {
        int0_[static_cast<size_t>(k)] = kind == Kind::integers ? static_cast<int32_t>(v[0]) : x;
        int0ok_[static_cast<size_t>(k)] = 1;
      }
    }
  }
  voff_[static_cast<size_t>(nl)] = base.back();
}

bool Values::open_line() {
  r_.reset();
  if (next_ >= t_.lines()) return false;
  cur_ = next_++;
  pos_ = 0;
  if (t_.nvalues(cur_) < 0) r_.emplace(t_.line(cur_));
  return true;
}

// The reader of a line's text as the pass over the file has it: the status
// of the value, and the end of the line unless a slash ended it.
Values::Got Values::status(ReadStatus s, const FreeReader& r) {
  if (s == ReadStatus::ok) return Got::ok;
  if (s != ReadStatus::end || t_.line(cur_).find('/') != std::string_view::npos) {
    bad_ = {cur_ + 1, std::string(s == ReadStatus::end ? std::string_view("/") : r.last())};
    return Got::bad;
  }
  return Got::eof;  // the line is used up
}

// A real of a plain line is its converted value; an integer is read from
// the text (the real need not be one); the reader of the text takes the
// values of any other line, as it does in the pass over the file.
template <class T>
Values::Got Values::take(T& v) {
  for (;;) {
    if (cur_ < 0 && !open_line()) return Got::eof;
    if (r_) {
      const Got g = status(r_->next(v), *r_);
      if (g != Got::eof) return g;
    } else if (pos_ < t_.nvalues(cur_)) {
      if constexpr (std::is_same_v<T, double>) {
        v = t_.values(cur_)[pos_++];
        return Got::ok;
      } else if (pos_ == 0 && t_.first_int(cur_, v)) {
        ++pos_;
        return Got::ok;
      } else {
        FreeReader r(t_.line(cur_));
        for (int32_t k = 0; k < pos_; ++k) r.skip();
        ++pos_;
        const Got g = status(r.next(v), r);
        if (g != Got::eof) return g;
      }
    }
    if (!open_line()) return Got::eof;
  }
}

template Values::Got Values::take<double>(double& v);
Values::Got Values::next(int32_t& v) { return take(v); }

int32_t Values::left() {
  if (cur_ < 0) return 0;
  return r_ ? values_left(*r_) : t_.nvalues(cur_) - pos_;
}

RecordLines Values::lines(int32_t left) const {
  RecordLines at;
  at.left = left;
  if (cur_ < 0) return at;
  const auto count = [&](int64_t k) {
    if (t_.nvalues(k) >= 0) return t_.nvalues(k);
    FreeReader r(t_.line(k));
    return values_left(r);
  };
  for (int64_t k = start_; k <= cur_; ++k) {
    const int32_t n = count(k);
    if (n == 0) continue;
    if (at.first == 0) at.first = k + 1, at.nfirst = n;
    at.last = k + 1;
    at.nlast = n;
  }
  return at;
}

}  // namespace tvn::linetext
