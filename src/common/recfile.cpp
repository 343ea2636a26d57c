/*
 * Moves framed records between memory and raw POSIX descriptors through one buffer on each side.
 * Writing runs from write() and the put templates through start() and emit() into buf_, then by
 * flush() to the file; close() fills in a pending digest, flushes, closes and, in whole mode,
 * renames. Reading first looks for a complete record in the buffer (in_buffer, then consume) and
 * otherwise assembles it piece by piece with fill(); take() then walks through rec_ by at_. Both
 * sides digest record contents without length words, so their sums agree however a record was
 * split.
 */
#include "common/recfile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/messages.h"
#include "common/units.h"
#include "common/worklock.h"

namespace tvn {

namespace {

// 1048576 bytes: the most a writer holds back, and what a reader asks for per refill.
constexpr size_t buffer_bytes = size_t{1} << 20;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// ------------------------------------------------------------------ writer

RecWriter::RecWriter(RecWriter&& o) noexcept { *this = std::move(o); }

// Swapping hands the file this writer had open to o, whose destructor then ends it; after a move
// construction o is simply closed.
RecWriter& RecWriter::operator=(RecWriter&& o) noexcept {
  if (this != &o) {
    std::swap(fd_, o.fd_);
    std::swap(name_, o.name_);
    std::swap(part_, o.part_);
    std::swap(truncate_pending_, o.truncate_pending_);
    std::swap(buf_, o.buf_);
    std::swap(nrec_, o.nrec_);
    std::swap(bytes_, o.bytes_);
    std::swap(trailer_at_, o.trailer_at_);
    std::swap(digesting_, o.digesting_);
    std::swap(digest_, o.digest_);
  }
  return *this;
}

RecWriter::~RecWriter() {
  if (fd_ < 0) return;
  if (!part_.empty()) {  // unfinished: the earlier file stays
    release();
    return;
  }
  // No stop from here: report a failure and go on.
  int err = write_fd(fd_, buf_.data(), buf_.size());
  // The descriptor is closed even after a failed write, and the earlier of the two errors is the
  // one reported.
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err != 0) {
    // Destructors are noexcept, so an exception from building or printing the message would end
    // the process; it is swallowed instead.
    try {
      errl(1, ff("Error writing binary file ", quoted(name_)));
      errl(2, "   -> " + std::string(std::strerror(err)));
      write_errlines(1, 2, false);
    } catch (...) {
    }
  }
}

// Drops buffered bytes unwritten and removes an unfinished .part file. name_ is kept because
// fail() still needs it for its message.
void RecWriter::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
  if (!part_.empty()) {
    ::unlink(part_.c_str());
    part_gone(part_);
  }
  part_.clear();
}

// Cleans up before reporting, since the report does not come back here. Callers rely on that and
// have no code for going on after a failure.
void RecWriter::fail(int err) {
  release();
  file_write_failed(name_, err, "binary file");
}

namespace {
std::atomic<uint64_t> writer_opens{0};
}  // namespace

uint64_t recwriter_opens() { return writer_opens.load(); }

void RecWriter::open(const std::string& path, Mode mode) {
  // Reusing an open writer finishes its earlier file first, with digest and rename, before any
  // field is reset.
  if (fd_ >= 0) close();
  ++writer_opens;
  name_ = path;
  part_ = mode == Mode::whole ? path + ".part" : std::string();
  nrec_ = 0;
  bytes_ = 0;
  trailer_at_ = 0;
  digesting_ = false;
  buf_.clear();
  buf_.reserve(buffer_bytes);
  // No O_TRUNC here: in replace mode the old contents must survive until start() empties the file.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::append ? O_APPEND : 0);
  const std::string file = part_.empty() ? path : part_;
  int err = 0;
  if (part_.empty()) {
    fd_ = ::open(file.c_str(), flags, 0666);
    if (fd_ < 0) err = errno;
  } else {
    err = open_part(part_, fd_);
  }
  if (err != 0) {
    // With fd_ at -1 and part_ empty, neither the destructor nor a later fail() removes a .part
    // file that this writer did not get.
    fd_ = -1;
    part_.clear();
    file_open_failed(file, err, true, "binary file");
  }
  // only a regular file has contents to replace (a device cannot be truncated)
  struct stat st {};
  const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  truncate_pending_ = mode == Mode::replace && regular;
}

void RecWriter::close() {
  if (fd_ < 0) return;
  // Counted again at the close, so that a copy taken in memory while the file was being written
  // also counts as outdated.
  ++writer_opens;
  // For a first record of one int32 the frame has 4+4+8+8+4 = 28 bytes, so trailer_at_ is 28-12 =
  // 16, just behind the tag. It can never be 0 for a real trailer, which leaves 0 free to mean
  // none. Only close() fills this field in.
  if (trailer_at_ > 0) {
    const uint64_t sum = digest();
    patch(trailer_at_, &sum, sizeof sum);
    trailer_at_ = 0;
  }
  flush();
  // fd_ is cleared before ::close so that fail(), through release(), does not close the same
  // descriptor number twice.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
  // The rename comes only after a successful close, so name_ never receives a file with a reported
  // write error. part_ stays set until then, which lets fail() remove the unfinished file.
  if (!part_.empty()) {
    if (::rename(part_.c_str(), name_.c_str()) != 0) fail(errno);
    part_gone(part_);
    part_.clear();
  }
}

void RecWriter::raw_write(const void* p, size_t n) {
  const int err = write_fd(fd_, p, n);
  if (err != 0) fail(err);
}

void RecWriter::flush() {
  if (fd_ < 0 || buf_.empty()) return;
  raw_write(buf_.data(), buf_.size());
  buf_.clear();
}

void RecWriter::emit(const void* p, size_t n) {
  if (fd_ < 0) fail(EBADF);
  // Counts buffered bytes too, so bytes_ is the offset in the output and not what has reached the
  // file.
  bytes_ += n;
  // Flushing first keeps buf_ within its reserved size and keeps the order: a piece of buffer size
  // or more always finds the buffer empty and goes straight to the file. With 1048570 bytes held,
  // a piece of 8 causes a flush and is then buffered alone.
  if (buf_.size() + n > buffer_bytes) flush();
  if (n >= buffer_bytes) {
    raw_write(p, n);
  } else {
    const auto* b = static_cast<const std::byte*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
}

// Before the first record: the file is open, and in replace mode emptied.
void RecWriter::start() {
  if (fd_ < 0) fail(EBADF);
  // Done once, before any byte of the first record is buffered; a replace file closed without a
  // record is therefore left untouched.
  if (truncate_pending_) {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) fail(errno);
    truncate_pending_ = false;
  }
}

// n must not exceed max_subrecord, or the count would not fit the 4-byte length word.
void RecWriter::begin_record(size_t n) {
  start();
  const auto h = static_cast<int32_t>(n);
  emit(&h, 4);
}

void RecWriter::end_record(size_t n) {
  const auto t = static_cast<int32_t>(n);
  emit(&t, 4);
  ++nrec_;
}

// Flushes first because the bytes at offset may still be in the buffer. pwrite leaves the file
// position alone, so later records continue at the end. Not for append mode, where Linux pwrite
// adds at the end whatever the offset.
void RecWriter::patch(uint64_t offset, const void* p, size_t n) {
  if (fd_ < 0) fail(EBADF);
  flush();
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t k = ::pwrite(fd_, b, n, static_cast<off_t>(offset));
    if (k < 0 && errno == EINTR) continue;
    // A write of 0 bytes is turned into EIO, as retrying it could loop for ever.
    if (k <= 0) fail(k < 0 ? errno : EIO);
    b += k;
    n -= static_cast<size_t>(k);
    offset += static_cast<uint64_t>(k);
  }
}

void RecWriter::write_framed(const void* p, size_t bytes, int64_t n) {
  if (digesting_) {
    // the contents of each record between its length fields
    const auto* b = static_cast<const std::byte*>(p);
    // Steps from frame to frame: records of 4 and 8 bytes make 12+16 = 28 bytes, and at goes 0,
    // 12, 28. A negative count, the mark of a subrecord, is refused.
    for (size_t at = 0; at < bytes;) {
      int32_t len = 0;
      std::memcpy(&len, b + at, 4);
      if (len < 0 || at + static_cast<size_t>(len) + 8 > bytes) fail(EINVAL);
      digest_.add(b + at + 4, static_cast<size_t>(len));
      at += static_cast<size_t>(len) + 8;
    }
  }
  start();
  emit(p, bytes);
  nrec_ += n;
}

void RecWriter::write(const void* data, size_t n) {
  // Digested whole before any split, as the reader digests the joined record.
  if (digesting_) digest_.add(data, n);
  if (n <= max_subrecord) {
    begin_record(n);
    emit(data, n);
    end_record(n);
    return;
  }
  // Subrecords: leading count negative when another follows, trailing
  // count negative when one precedes.
  const auto* b = static_cast<const std::byte*>(data);
  size_t done = 0;
  // With max_subrecord 10 and n = 25 the pieces are 10, 10 and 5, their leading counts -10, -10, 5
  // and their trailing counts 10, -10, -5. All three count as one record.
  while (done < n) {
    const size_t len = std::min(max_subrecord, n - done);
    const bool first = done == 0, last = done + len == n;
    const auto h = static_cast<int32_t>(last ? static_cast<int64_t>(len) : -static_cast<int64_t>(len));
    const auto t = static_cast<int32_t>(first ? static_cast<int64_t>(len) : -static_cast<int64_t>(len));
    if (first) start();
    emit(&h, 4);
    emit(b + done, len);
    emit(&t, 4);
    done += len;
  }
  ++nrec_;
}

// ------------------------------------------------------------------ reader

RecReader::RecReader(RecReader&& o) noexcept { *this = std::move(o); }

// Swaps as the writer does. Swapping vectors moves no elements, so pointers into buf_ or rec_
// given out earlier stay valid with the new owner.
RecReader& RecReader::operator=(RecReader&& o) noexcept {
  if (this != &o) {
    std::swap(fd_, o.fd_);
    std::swap(name_, o.name_);
    std::swap(size_, o.size_);
    std::swap(pos_, o.pos_);
    std::swap(nrec_, o.nrec_);
    std::swap(rec_, o.rec_);
    std::swap(at_, o.at_);
    std::swap(buf_, o.buf_);
    std::swap(bat_, o.bat_);
    std::swap(bend_, o.bend_);
    std::swap(tolerant_, o.tolerant_);
    std::swap(digesting_, o.digesting_);
    std::swap(digest_, o.digest_);
    std::swap(expect_digest_, o.expect_digest_);
    std::swap(expected_, o.expected_);
  }
  return *this;
}

RecReader::~RecReader() { release(); }

void RecReader::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RecReader::close() { release(); }

// Failing to open is not damage: the message and stop below apply to a tolerant reader as well.
void RecReader::open(const std::string& path) {
  release();
  name_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string why = fd_ < 0 ? std::strerror(errno) : "";
  struct stat st {};
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    // records are read from a regular file only (a device or a pipe has no end to find)
    why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    errl(1, ff("Binary file ", quoted(name_), " cannot be opened for reading"));
    errl(2, "   -> " + why);
    write_errlines(1, 2, true);
  }
  // Resized, not just reserved, because fill() reads straight into its elements.
  buf_.resize(buffer_bytes);
  rewind();
}

FileState RecReader::state() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return {};
  // Whole nanoseconds, so that changes within one second can be told apart; widened to 64 bits
  // before the multiplication, which would overflow 32.
  const auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          ns(st.st_mtim), ns(st.st_ctim)};
}

// Takes the size afresh, so records added since the last call are seen, and discards the buffer,
// which may hold old contents. The expected digest is dropped until record 1 is read again.
void RecReader::rewind() {
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) damaged(std::strerror(errno));
  size_ = static_cast<uint64_t>(st.st_size);
  pos_ = 0;
  nrec_ = 0;
  expect_digest_ = false;
  bat_ = bend_ = 0;
  rec_.clear();
  at_ = 0;
}

// nrec_ counts completed records, hence the +1 for the one being read. Never returns; next() and
// fill() carry on without a check on that ground.
void RecReader::damaged(const std::string& why) const {
  if (tolerant_) throw RecDamage("record " + std::to_string(nrec_ + 1) + ": " + why);
  errl(1, ff("Damaged binary file ", quoted(name_)));
  errl(2, "   -> record " + std::to_string(nrec_ + 1) + ": " + why);
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// n bytes from the file at pos_; false when the file ends first.
bool RecReader::fill(void* dst, size_t n) {
  auto* d = static_cast<std::byte*>(dst);
  while (n > 0) {
    if (bat_ == bend_) {
      // With the buffer used up, a request at least as large as it is read directly into the
      // destination, saving a copy. One read is capped at 1 GiB and the loop fetches the rest.
      std::byte* into = n >= buf_.size() ? d : buf_.data();
      const size_t want = n >= buf_.size() ? std::min(n, size_t{1} << 30) : buf_.size();
      const ssize_t k = ::read(fd_, into, want);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) damaged(std::string("read error: ") + std::strerror(errno));
      if (k == 0) return false;
      if (into == d) {
        d += k;
        n -= static_cast<size_t>(k);
        pos_ += static_cast<uint64_t>(k);
        continue;
      }
      bat_ = 0;
      bend_ = static_cast<size_t>(k);
    }
    const size_t c = std::min(n, bend_ - bat_);
    std::memcpy(d, buf_.data() + bat_, c);
    bat_ += c;
    d += c;
    n -= c;
    // pos_ advances by what is handed out, not by what was read ahead, so it is the position of
    // the next unread byte and may lag behind the descriptor's.
    pos_ += c;
  }
  return true;
}

bool RecReader::next() {
  if (fd_ < 0) damaged("the file is not open");
  at_ = 0;
  // Only a file ending exactly between two records gives false; an end anywhere else is damage.
  if (pos_ >= size_) {
    rec_.clear();
    return false;
  }
  // a record of one piece wholly in the buffer is copied from there in one
  // step; any other (or a damaged one, which the steps below report) piece
  // by piece
  uint64_t len = 0;
  if (const std::byte* p = in_buffer(len)) {
    rec_.assign(p, p + len);
    consume(p, len);
    return true;
  }
  rec_.clear();
  bool first = true;
  for (;;) {
    int32_t h = 0, t = 0;
    if (size_ - pos_ < 4 || !fill(&h, 4))
      damaged(first ? "the file ends inside the record length"
                    : "the record continues past the end of the file");
    if (h == INT32_MIN) damaged("invalid record length " + std::to_string(h));
    const uint64_t len = static_cast<uint64_t>(h < 0 ? -static_cast<int64_t>(h) : h);
    // Checked before the resize, so a corrupt length cannot demand more memory than the file has
    // bytes. With 20 bytes left a length of 16 passes (16+4) and 17 does not. It also keeps pos_
    // from passing size_, so the subtraction cannot wrap.
    if (len + 4 > size_ - pos_)
      damaged("record length " + std::to_string(len) + " runs past the end of the file (" +
              std::to_string(size_ - pos_) + " bytes left)");
    const size_t old = rec_.size();
    rec_.resize(old + len);
    if (!fill(rec_.data() + old, len) || !fill(&t, 4)) damaged("the file ends inside the record");
    // Only the first piece has a positive trailing count: pieces of 10, 10 and 5 must end in 10,
    // -10 and -5.
    const int64_t expect = first ? static_cast<int64_t>(len) : -static_cast<int64_t>(len);
    if (t != expect)
      damaged("trailing length " + std::to_string(t) + " where " + std::to_string(expect) +
              " was expected");
    if (h >= 0) break;
    first = false;
  }
  ++nrec_;
  if (digesting_) digest_.add(rec_.data(), rec_.size());
  return true;
}

// Changes no state. Null means only that the quick way is closed: the record may be split, cut by
// the buffer's end or damaged, and next() finds out which. len has a meaning only with a non-null
// result.
const std::byte* RecReader::in_buffer(uint64_t& len) const {
  if (fd_ < 0 || pos_ >= size_ || bend_ - bat_ < 8) return nullptr;
  const std::byte* p = buf_.data() + bat_;
  int32_t h = 0, t = 0;
  std::memcpy(&h, p, 4);
  len = static_cast<uint64_t>(h);
  if (h < 0 || len + 8 > bend_ - bat_ || len + 8 > size_ - pos_) return nullptr;
  std::memcpy(&t, p + 4 + len, 4);
  return t == h ? p + 4 : nullptr;
}

// p must come from in_buffer() with nothing read in between. The bytes stay in buf_, so p remains
// usable until the next refill.
void RecReader::consume(const std::byte* p, uint64_t len) {
  if (digesting_) digest_.add(p, len);
  bat_ += len + 8;
  pos_ += len + 8;
  ++nrec_;
}

// Call it while record 1 is in rec_, before any later record is read, so that the digest starts
// where the writer's did. The trailer takes 8+8 = 16 bytes: in a 20-byte record with 4 already
// taken, the tag is at 4..11 and the digest at 12..19, and the record is cut to 4. Without a tag
// the record is left as it is.
bool RecReader::take_digest_trailer() {
  constexpr size_t n = digest_tag.size() + 8;
  if (rec_.size() < at_ + n || std::memcmp(rec_.data() + rec_.size() - n, digest_tag.data(), digest_tag.size()) != 0)
    return false;
  std::memcpy(&expected_, rec_.data() + rec_.size() - 8, 8);
  rec_.resize(rec_.size() - n);
  expect_digest_ = true;
  start_digest();
  return true;
}

// The pointer leads into buf_ and lasts until the next read, rewind or open. On null nothing has
// been consumed, so the same record can still be read with next().
const std::byte* RecReader::next_inline(size_t len) {
  uint64_t l = 0;
  const std::byte* p = in_buffer(l);
  if (p == nullptr || l != len) return nullptr;
  consume(p, l);
  rec_.clear();
  at_ = 0;
  return p;
}

bool RecReader::append_next(std::vector<std::byte>& out) {
  // a record of one piece wholly in the buffer is taken from there, its
  // counts checked as next() checks them; any other through next()
  uint64_t len = 0;
  if (const std::byte* p = in_buffer(len)) {
    out.insert(out.end(), p, p + len);
    consume(p, len);
    // Emptied so that a later take() cannot return items of the record before; callers find this
    // one in out only.
    rec_.clear();
    at_ = 0;
    return true;
  }
  if (!next()) return false;
  out.insert(out.end(), rec_.begin(), rec_.end());
  return true;
}

bool RecReader::read(std::vector<std::byte>& out) {
  if (!next()) return false;
  out = rec_;
  return true;
}

// The record was counted when it was read, so nrec_ is its number, without the +1 of damaged().
void RecReader::short_record(const std::string& wanted) const {
  if (tolerant_)
    throw RecDamage("record " + std::to_string(nrec_) + " holds " + std::to_string(rec_.size()) +
                    " bytes; " + wanted + " more wanted after byte " + std::to_string(at_));
  errl(1, ff("Record too short in binary file ", quoted(name_)));
  errl(2, "   -> record " + std::to_string(nrec_) + " holds " + std::to_string(rec_.size()) +
              " bytes; " + wanted + " more wanted after byte " + std::to_string(at_));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

const std::byte* RecReader::take(size_t n) {
  // Compared with what is left before at_ moves, so at_ never passes the record's end. The pointer
  // holds until rec_ changes.
  if (n > left()) short_record(std::to_string(n));
  const std::byte* p = rec_.data() + at_;
  at_ += n;
  return p;
}

void RecReader::need(size_t n, size_t size) {
  // Divides because n * size could wrap: 2^61 items of 8 bytes would give 0. With 20 bytes left
  // and size 8, 20/8 = 2, so 3 items are refused.
  if (size != 0 && n > left() / size)
    short_record(std::to_string(n) + " x " + std::to_string(size));
}

// Returns all w characters, including the blanks that Chars pads with.
std::string RecReader::get_chars(size_t w) {
  const std::byte* p = take(w);
  return std::string(reinterpret_cast<const char*>(p), w);
}

// Reports failure by false alone, with no message; buf may then have been resized or partly
// filled. The size is held against limit before memory is asked for, and running out of memory
// counts as failure too.
bool read_file_whole(const std::string& path, int64_t limit, std::vector<std::byte>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit;
  if (ok) {
    try {
      buf.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (ok) ok = read_fd_at(fd, 0, buf.size(), buf.data());
  ::close(fd);
  return ok;
}

}  // namespace tvn
