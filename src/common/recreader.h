// The reader of record files (common/recfile.h): records one after another,
// their contents taken in order, every damage and every read past the end of
// a record a stop naming the file, or a RecDamage exception for a reader set
// tolerant. Part of common/recfile.h, which includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/recfile.h"

namespace tvn {

// One state of a file: its device and inode, size and times of change.
struct FileState {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileState&) const = default;
};

// The whole of the regular file path, of at most limit bytes, into buf:
// false (nothing assumed of buf) where it cannot be opened or read, is not a
// regular file or is larger. For a caller that checks the framing itself and
// falls back on a RecReader, whose messages then name the fault.
bool read_file_whole(const std::string& path, int64_t limit, std::vector<std::byte>& buf);

class RecReader {
 public:
  RecReader() = default;
  // Opens for reading; a missing or unreadable file stops the run.
  explicit RecReader(const std::string& path) { open(path); }
  RecReader(const RecReader&) = delete;
  RecReader& operator=(const RecReader&) = delete;
  RecReader(RecReader&& o) noexcept;
  RecReader& operator=(RecReader&& o) noexcept;
  ~RecReader();

  void open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  void close();
  const std::string& name() const { return name_; }

  // Reads the next record; false at the end of the file. A damaged record
  // stops the run.
  bool next();
  // Copies the next record into out; false at the end of the file.
  bool read(std::vector<std::byte>& out);
  // Appends the contents of the next record to out, checked as next()
  // checks them; false at the end of the file. The record is not kept as
  // the current one (record() is empty after it).
  bool append_next(std::vector<std::byte>& out);
  // The contents of the next record when it is of one piece of exactly len
  // bytes and wholly in the read buffer, its counts checked as next() checks
  // them: the record is read (record() is empty after it) and the pointer
  // holds until the next call. Null, with nothing read, for any other
  // record and at the end of the file (next() then reads it or reports it).
  const std::byte* next_inline(size_t len);
  // True when no record follows the current position.
  bool eof() const { return pos_ >= size_; }
  // Back to the first record.
  void rewind();
  // Number of the record last read (1 for the first), 0 before any.
  int64_t record_number() const { return nrec_; }
  // Damage throws RecDamage instead of stopping the run.
  void set_tolerant(bool t) { tolerant_ = t; }
  // The digest of the contents of the records read from here on.
  void start_digest() {
    digest_ = Digest64{};
    digesting_ = true;
  }
  uint64_t digest() const { return digest_.value(); }
  // Record 1 (the current record) of a file that may carry the digest of
  // its later records behind digest_tag at its end: takes the two off the
  // record (left() no longer counts them) and starts the digest of the
  // records that follow. False, with nothing changed, for a record that
  // does not end so (a file written without a digest).
  bool take_digest_trailer();
  // Whether the records read since take_digest_trailer found one give its
  // digest (true for a file that carries none). For the end of the file.
  bool digest_sound() const { return !expect_digest_ || digest() == expected_; }
  uint64_t file_size() const { return size_; }
  // The offset of the next record from the start of the file.
  uint64_t position() const { return pos_; }
  // The state of the file open now (the default state when none is).
  FileState state() const;

  // The current record and the typed values in it, taken in order; taking
  // more than the record holds stops the run.
  std::span<const std::byte> record() const { return {rec_.data(), rec_.size()}; }
  size_t left() const { return rec_.size() - at_; }
  template <class T>
  T get() {
    static_assert(recfile_detail::scalar<T> || std::is_same_v<T, bool>,
                  "get<T>: int32_t int64_t double float bool");
    if constexpr (std::is_same_v<T, bool>) {
      return get<int32_t>() != 0;
    } else {
      T v;
      std::memcpy(&v, take(sizeof(T)), sizeof(T));
      return v;
    }
  }
  template <class T>
  void get(T* dst, size_t n) {
    static_assert(recfile_detail::scalar<T>, "get(T*, n): int32_t int64_t double float");
    if (n) std::memcpy(dst, take(n * sizeof(T)), n * sizeof(T));
  }
  template <class T>
  std::vector<T> get_vec(size_t n) {
    need(n, sizeof(T));
    std::vector<T> v(n);
    get(v.data(), n);
    return v;
  }
  // A text of w bytes, as written (trailing blanks kept).
  std::string get_chars(size_t w);
  void skip_bytes(size_t n) { take(n); }

 private:
  const std::byte* take(size_t n);
  void need(size_t n, size_t size);
  [[noreturn]] void short_record(const std::string& wanted) const;
  [[noreturn]] void damaged(const std::string& why) const;
  bool fill(void* dst, size_t n);
  // The contents and length of the next record when it is of one piece and
  // wholly in the read buffer, its counts checked; null otherwise. consume
  // reads it.
  const std::byte* in_buffer(uint64_t& len) const;
  void consume(const std::byte* p, uint64_t len);
  void release() noexcept;

  int fd_ = -1;
  std::string name_;
  uint64_t size_ = 0;  // bytes in the file when opened or rewound
  uint64_t pos_ = 0;   // offset of the next record
  int64_t nrec_ = 0;
  std::vector<std::byte> rec_;
  size_t at_ = 0;
  std::vector<std::byte> buf_;  // read buffer: bytes buf_[bat_, bend_) follow pos_
  size_t bat_ = 0, bend_ = 0;
  bool tolerant_ = false;
  bool digesting_ = false;
  Digest64 digest_;
  bool expect_digest_ = false;  // take_digest_trailer found one: expected_
  uint64_t expected_ = 0;
};

// The next record when it is an element (level, level, value: 16 bytes) of
// one piece wholly in the read buffer, read in place (next_inline); false,
// with nothing read, for any other record and at the end of the file.
inline bool next_element_inline(RecReader& r, int32_t& first, int32_t& second, double& value) {
  const std::byte* p = r.next_inline(16);
  if (p == nullptr) return false;
  std::memcpy(&first, p, 4);
  std::memcpy(&second, p + 4, 4);
  std::memcpy(&value, p + 8, 8);
  return true;
}

}  // namespace tvn
