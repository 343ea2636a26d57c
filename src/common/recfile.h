// Record files: sequential binary files in which every write makes one
// record framed by its byte count, a 4-byte little-endian integer, before
// and after it (the layout of Fortran unformatted sequential files). A
// record longer than 2147483639 bytes is split into subrecords as gfortran
// does: the leading count is negative when another subrecord follows, the
// trailing count negative when one precedes.
//
//   RecWriter w("nrminverse.bin");             // replaced from the first write on
//   w.put(nanim, int32_t(1), false);            // int32, int32, 4-byte logical
//   w.put(std::span<const double>(&diag(1), n));
//   w.close();                                  // a write failure stops the run
//
//   RecReader r("nrminverse.bin");
//   while (r.next()) { int32_t i = r.get<int32_t>(); double v = r.get<double>(); ... }
//
// Any damage (a record cut short by the end of the file, a trailing count
// that differs from the leading one, a length beyond the file) and reading
// past the end of a record stop the run with a message naming the file;
// a reader of a file the program derived itself (a cache, rebuilt when it
// is damaged) asks for a RecDamage exception instead (set_tolerant).
//
// Checksums: after start_digest() both sides keep a digest of the contents
// of the records that follow (not of their length words), so that a file
// can carry the digest of its later records in its first one (written in
// place by patch() once they are all written). A file that users may write
// themselves as well (a general inverse) carries it at the end of record 1
// behind digest_tag (put_digested_first, take_digest_trailer), so that
// readers which take only the leading items of record 1 pass over both and
// a file written without them is read as it stands.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tvn {

static_assert(std::endian::native == std::endian::little, "record files are little-endian");

// The 8 characters before the digest that ends record 1 of a file carrying one.
inline constexpr std::string_view digest_tag = "DIGEST64";

// A 64-bit digest of a byte stream, whatever the pieces it comes in: the
// checksum of record contents, to tell a damaged file from a sound one.
class Digest64 {
 public:
  void add(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    len_ += n;
    while (n > 0 && ntail_ > 0) {
      tail_ |= static_cast<uint64_t>(*b++) << (8 * ntail_);
      --n;
      if (++ntail_ == 8) flush_tail();
    }
    for (; n >= 8; n -= 8, b += 8) {
      uint64_t w;
      std::memcpy(&w, b, 8);
      word(w);
    }
    for (; n > 0; --n) {
      tail_ |= static_cast<uint64_t>(*b++) << (8 * ntail_);
      ++ntail_;
    }
  }
  uint64_t value() const {
    Digest64 d = *this;
    if (d.ntail_ > 0) d.flush_tail();
    d.word(d.len_);
    return d.h_;
  }

 private:
  void word(uint64_t w) {
    w *= 0x9E3779B97F4A7C15ULL;
    w ^= w >> 29;
    h_ = (h_ ^ w) * 0xBF58476D1CE4E5B9ULL;
    h_ ^= h_ >> 32;
  }
  void flush_tail() {
    word(tail_);
    tail_ = 0;
    ntail_ = 0;
  }
  uint64_t h_ = 0x243F6A8885A308D3ULL, tail_ = 0, len_ = 0;
  unsigned ntail_ = 0;
};

// Damage found by a tolerant reader: what is wrong and where.
struct RecDamage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A text written in exactly w bytes: blank-padded or cut.
struct Chars {
  std::string_view s;
  size_t w;
};

namespace recfile_detail {
template <class T>
inline constexpr bool scalar = std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                               std::is_same_v<T, double> || std::is_same_v<T, float>;
template <class T>
struct is_seq : std::false_type {};
template <class T>
struct is_seq<std::vector<T>> : std::bool_constant<scalar<T>> {};
template <class T, size_t N>
struct is_seq<std::span<T, N>> : std::bool_constant<scalar<std::remove_const_t<T>>> {};
}  // namespace recfile_detail

// The number of opens and closes of record files for writing by the process
// so far: a copy of a file's records taken in memory still holds its
// contents while this count has not changed (nor the file's identity, size
// and time of change).
uint64_t recwriter_opens();

class RecWriter {
 public:
  enum class Mode { replace, append, whole };

  RecWriter() = default;
  // Opens (stops when the file cannot be opened for writing). replace: an
  // existing file keeps its contents until the first record is written,
  // which replaces them; append: records go after the existing ones; whole:
  // written beside it (its name + ".part") and renamed over it by close(),
  // so that it is replaced only when complete: a failure, or a run that
  // stops before the close, leaves the earlier file as it was and removes
  // the unfinished one.
  explicit RecWriter(const std::string& path, Mode mode = Mode::replace) { open(path, mode); }
  RecWriter(const RecWriter&) = delete;
  RecWriter& operator=(const RecWriter&) = delete;
  RecWriter(RecWriter&& o) noexcept;
  RecWriter& operator=(RecWriter&& o) noexcept;
  // Closes; a failure at this point is reported but cannot stop the run,
  // so writers of results call close(). A whole file not closed is removed.
  ~RecWriter();

  void open(const std::string& path, Mode mode = Mode::replace);
  bool is_open() const { return fd_ >= 0; }
  // Writes what is buffered and closes; a failure stops the run.
  void close();
  // The digest of the contents of the records written from here on.
  void start_digest() {
    digest_ = Digest64{};
    digesting_ = true;
  }
  uint64_t digest() const { return digest_.value(); }
  // Writes n bytes over what was written at offset (from the start of the
  // file): a field of an earlier record known only now.
  void patch(uint64_t offset, const void* p, size_t n);
  const std::string& name() const { return name_; }
  int64_t records() const { return nrec_; }

  // Record 1 of a file written from its start (not appended to): the
  // items, then digest_tag and the digest of the contents of the records
  // after it, which close() writes in place.
  template <class... T>
  void put_digested_first(const T&... items) {
    put(items..., Chars{digest_tag, digest_tag.size()}, int64_t{0});
    trailer_at_ = bytes_ - 4 - 8;  // before the trailing length word
    start_digest();
  }

  // One record of n bytes.
  void write(const void* data, size_t n);
  // One record made of the items in order: int32_t, int64_t, double, float,
  // bool (a 4-byte logical: 1 true, 0 false), Chars, and std::vector or
  // std::span of int32_t, int64_t, double or float (all their elements).
  template <class... T>
  void put(const T&... items) {
    static_assert((ok_item<T>() && ...), "record items: int32_t int64_t double float bool Chars, "
                                         "vector/span of int32_t int64_t double float");
    const size_t n = (item_size(items) + ... + size_t{0});
    if (n > max_subrecord) {
      std::vector<std::byte> all(n);
      std::byte* p = all.data();
      ((p = copy_item(p, items)), ...);
      write(all.data(), n);
      return;
    }
    if (n <= small_record && !digesting_) {
      // a short record (an element of a matrix file) copied whole, its two
      // length fields with it, into the buffer in one piece
      std::byte rec[small_record + 8];
      frame(rec, items...);
      start();
      emit(rec, n + 8);
      ++nrec_;
      return;
    }
    begin_record(n);
    (emit_item(items), ...);
    end_record(n);
  }

  // n records put together by the caller, each with its two length fields
  // as put gives them (none longer than a subrecord): the bytes, and the
  // digest, as put would have written them one by one.
  void write_framed(const void* p, size_t bytes, int64_t n);
  // The record of the items as put writes it, its two length fields with
  // it, at p (room for the items and 8 bytes); returns its end. Touches no
  // writer, so threads may frame records side by side for write_framed.
  template <class... T>
  static std::byte* frame(std::byte* p, const T&... items) {
    static_assert((ok_item<T>() && ...), "record items: int32_t int64_t double float bool Chars, "
                                         "vector/span of int32_t int64_t double float");
    const auto len = static_cast<int32_t>((item_size(items) + ... + size_t{0}));
    std::memcpy(p, &len, 4);
    p += 4;
    ((p = copy_item(p, items)), ...);
    std::memcpy(p, &len, 4);
    return p + 4;
  }

  // Records up to this length are put together before they are buffered.
  static constexpr size_t small_record = 56;
  // Largest subrecord; smaller only in tests of the subrecord layout.
  static inline size_t max_subrecord = 2147483639;

 private:
  template <class T>
  static constexpr bool ok_item() {
    return recfile_detail::scalar<T> || std::is_same_v<T, bool> || std::is_same_v<T, Chars> ||
           recfile_detail::is_seq<T>::value;
  }
  template <class T>
  static size_t item_size(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return 4;
    else if constexpr (std::is_same_v<T, Chars>) return v.w;
    else if constexpr (recfile_detail::scalar<T>) return sizeof(T);
    else return v.size() * sizeof(v[0]);
  }
  template <class T>
  static std::byte* copy_item(std::byte* p, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      const int32_t l = v ? 1 : 0;
      std::memcpy(p, &l, 4);
      return p + 4;
    } else if constexpr (std::is_same_v<T, Chars>) {
      const size_t k = std::min(v.w, v.s.size());
      std::memcpy(p, v.s.data(), k);
      std::memset(p + k, ' ', v.w - k);
      return p + v.w;
    } else if constexpr (recfile_detail::scalar<T>) {
      std::memcpy(p, &v, sizeof(T));
      return p + sizeof(T);
    } else {
      const size_t b = v.size() * sizeof(v[0]);
      if (b) std::memcpy(p, v.data(), b);
      return p + b;
    }
  }
  template <class T>
  void emit_item(const T& v) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, Chars> ||
                  recfile_detail::scalar<T>) {
      std::byte tmp[64];
      if (item_size(v) <= sizeof tmp) {
        copy_item(tmp, v);
        emit_content(tmp, item_size(v));
      } else {
        std::vector<std::byte> b(item_size(v));
        copy_item(b.data(), v);
        emit_content(b.data(), b.size());
      }
    } else {
      emit_content(v.data(), item_size(v));
    }
  }
  void emit_content(const void* p, size_t n) {
    if (digesting_) digest_.add(p, n);
    emit(p, n);
  }

  void start();
  void begin_record(size_t n);
  void end_record(size_t n);
  void emit(const void* p, size_t n);
  void flush();
  void raw_write(const void* p, size_t n);
  [[noreturn]] void fail(int err);
  void release() noexcept;

  int fd_ = -1;
  std::string name_;
  std::string part_;  // whole mode: the file being written
  bool truncate_pending_ = false;
  std::vector<std::byte> buf_;
  int64_t nrec_ = 0;
  uint64_t bytes_ = 0;       // written since the opening
  uint64_t trailer_at_ = 0;  // offset of the digest that ends record 1, 0: none
  bool digesting_ = false;
  Digest64 digest_;
};

}  // namespace tvn

#include "common/recreader.h"
