/*
 * Keeps the numbered output and input channels in one table and does the file work beneath them.
 * Text sent to unit(u) passes through a TextOut into the 64 KiB buffer of its FileBuf and on to
 * the descriptor; a regular file being replaced is written as name.part and renamed by close().
 * Input runs from read() through the growing buffer of a LineReader to single lines. A failed
 * write ends in FileBuf::fail, which takes the stream out of the table before the error is
 * reported.
 */
#include "common/units.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "common/messages.h"
#include "common/wholefile.h"
#include "common/worklock.h"

namespace tvn {
namespace {

constexpr size_t out_buffer = size_t{1} << 16;
// the first size of a reader's buffer, doubled for a longer line: a file
// opened for its first lines only (the data file held in memory) fills and
// clears no more
constexpr size_t in_buffer = size_t{256} << 10;

// Not owned; while it is null, screen() gives std::cout.
std::ostream* screen_stream = nullptr;

// Output and input channels have separate maps, so one number can be open for both at once.
struct Table {
  std::map<int, std::unique_ptr<TextOut>> out;
  std::map<int, std::unique_ptr<LineReader>> in;
  // channels whose file failed while one of their writes was under way:
  // kept alive until the table is emptied, as the failing call still runs
  std::vector<std::unique_ptr<TextOut>> failed;
  // Set when writing or closing the log failed; reset_units clears it.
  bool log_broken = false;
};

// Built at the first call, so channels can be used before the other globals of the program are set
// up.
Table& table() {
  static Table t;
  return t;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Opens for writing; 0 or the error number. A directory cannot be written.
int open_out(const std::string& path, bool append, int& fd) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
  if (fd < 0) return errno;
  return 0;
}

// Where a whole file is written: beside it (its name + ".part") when the name
// is free or a regular file that may be written, else (a link, a special
// file) in place, empty. 0 or the error number that opening it in place gives.
int whole_part(const std::string& path, std::string& part) {
  part.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A name that does not exist is free and gets a part file; any other error is handed back.
    if (errno != ENOENT) return errno;
  } else if (S_ISREG(st.st_mode)) {
    // A rename asks for rights on the directory, not on the file replaced, so a write-protected
    // file has to be detected here.
    if (const int err = may_write(path); err != 0) return err;
  } else {
    // A rename would put a regular file in place of the link or device itself, so part stays empty
    // and FileBuf::open writes through the name.
    return 0;
  }
  part = path + ".part";
  return 0;
}

[[noreturn]] void line_too_long(const std::string& name, int64_t lineno, size_t limit = LineReader::max_line) {
  errl(1, " Line " + std::to_string(lineno) + " of file " + quoted(name) + " is longer than " +
              std::to_string(limit) + " characters");
  errl(2, ff("   ... a text file with a line end after each line is expected"));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// Only tells the screen and does not stop the run, for the destructor and for closing without
// check.
void report_close_failure(const std::string& name, int err) {
  screen() << ff("Error writing file ", quoted(name)) << '\n'
           << "   -> " << std::strerror(err) << '\n';
}

}  // namespace

std::ostream& screen() { return screen_stream ? *screen_stream : std::cout; }
void set_screen(std::ostream* s) { screen_stream = s; }

// ------------------------------------------------------------ file errors

int may_write(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // nothing changes: no O_TRUNC
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Writes all n bytes, going on after partial writes and interrupted calls; returns 0 or the error
// number.
int write_fd(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    // One call asks for at most 1 GiB: 2.5 GiB go out in at least three calls, 1, 1 and 0.5 GiB.
    const ssize_t k = ::write(fd, b, std::min(n, size_t{1} << 30));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return errno;
    // No progress without an error is made one, as the loop would otherwise not end.
    if (k == 0) return EIO;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return 0;
}

// Reads exactly n bytes from offset at. pread leaves the file position alone, so the descriptor
// can be shared. False means an error or a file that ends before at + n.
bool read_fd_at(int fd, int64_t at, size_t n, void* p) {
  auto* b = static_cast<char*>(p);
  for (size_t got = 0; got < n;) {
    const ssize_t k = ::pread(fd, b + got, n - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

int open_part(const std::string& part, int& fd) {
  fd = -1;
  // a name that cannot be removed (a directory) gives the reason why
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return errno;
  // known to the stop by signal before it exists
  part_live(part);
  // O_EXCL demands a new file: if the name has come back since the unlink, the open fails instead
  // of writing into what is there.
  fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // errno is kept before part_created(), which may change it. That call follows part_live()
  // whether or not the open succeeded; part_gone() then withdraws the name after a failure.
  const int err = fd < 0 ? errno : 0;
  part_created();
  if (err != 0) part_gone(part);
  return err;
}

void file_open_failed(const std::string& name, int err, bool writing, const char* kind) {
  std::string k = kind;
  // toupper is undefined for negative values, which a plain char may have, hence the cast.
  if (!k.empty()) k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
  errl(1, ff(k, " ", quoted(name), writing ? " cannot be opened for writing" : " cannot be opened for reading"));
  errl(2, "   -> " + std::string(std::strerror(err)));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// stat follows links, so a link is judged by its target. A path that stat cannot reach also gives
// the empty text, and require_regular_input lets it pass.
std::string not_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISDIR(st.st_mode)) return "a directory";
  return "a special file";
}

void require_regular_input(const std::string& path, std::string_view what) {
  const std::string kind = not_regular_file(path);
  if (kind.empty()) return;
  char to[4096];
  // readlink adds no closing zero, so its count sets the length; for a path that is not a link it
  // returns -1 and the message leaves the link out.
  const ssize_t n = ::readlink(path.c_str(), to, sizeof to);
  const std::string link = n > 0 ? " (a link to " + quoted(std::string(to, static_cast<size_t>(n))) + ")" : "";
  errl(1, ff(std::string(what), " ", quoted(path), link, " is ", kind, ", not a regular file"));
  errl(2, ff("... an input is read from a regular file: copy its contents into one"));
  write_errlines(1, 2, true);
}

void file_write_failed(const std::string& name, int err, const char* kind) {
  errl(1, ff("Error writing ", kind, " ", quoted(name)));
  errl(2, "   -> " + std::string(std::strerror(err)));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

void write_all(int fd, const void* p, size_t n, const std::string& name, const char* kind) {
  const int err = write_fd(fd, p, n);
  if (err != 0) file_write_failed(name, err, kind);
}

// ------------------------------------------------------------ FileBuf

FileBuf::~FileBuf() {
  // Destruction is not completion: a part file still open here is removed and collected text is
  // dropped. The writer has to call close() for the file to appear under its name.
  const int err = close_quietly();
  if (err != 0) {
    // An exception leaving a destructor would end the process, so one from the report is
    // swallowed.
    try {
      report_close_failure(name_, err);
    } catch (...) {
    }
  }
}

int FileBuf::open(const std::string& path, OutMode mode) {
  if (is_open()) close();
  name_ = path;
  part_.clear();
  if (mode == OutMode::whole)
    if (const int err = whole_part(path, part_); err != 0) return err;
  int fd = -1;
  const int err = part_.empty() ? open_out(path, mode == OutMode::append, fd) : open_part(part_, fd);
  if (err != 0) {
    struct stat st {};
    if (!part_.empty() && ::lstat(part_.c_str(), &st) == 0) name_ = part_;  // the obstacle, for the message
    part_.clear();
    return err;
  }
  fd_ = fd;
  buf_.assign(out_buffer, '\0');
  // The whole buffer is the put area; overflow() is called once it is full.
  setp(buf_.data(), buf_.data() + buf_.size());
  return 0;
}

void FileBuf::open_whole(const std::string& path, bool append) {
  // a file replaced is written whole beside it, as any other
  if (!append) {
    const int err = open(path, OutMode::whole);
    if (err != 0) file_open_failed(name_, err, true, "file");
    return;
  }
  if (is_open()) close();
  name_ = path;
  // For appending no descriptor is opened here: drain() gathers the text in memory and close()
  // hands it over in one piece.
  collect_ = true;
  append_ = append;
  text_.clear();
  buf_.assign(out_buffer, '\0');
  setp(buf_.data(), buf_.data() + buf_.size());
}

void FileBuf::drain() {
  const size_t n = static_cast<size_t>(pptr() - pbase());
  if (n == 0) return;
  if (collect_) {
    text_.append(pbase(), n);
    setp(buf_.data(), buf_.data() + buf_.size());
    return;
  }
  // Without a descriptor, as after a failure, the buffered bytes are discarded.
  if (fd_ < 0) {
    setp(buf_.data(), buf_.data() + buf_.size());
    return;
  }
  const int err = write_fd(fd_, pbase(), n);
  // The buffer is emptied before fail(), so that a later flush or close does not try the same
  // bytes again.
  setp(buf_.data(), buf_.data() + buf_.size());
  if (err != 0) fail(err);
}

FileBuf::int_type FileBuf::overflow(int_type c) {
  if (!is_open()) return traits_type::eof();
  drain();
  // With eof as argument the call only empties the buffer; otherwise c did not fit and becomes the
  // first character of the emptied one.
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize FileBuf::xsputn(const char* s, std::streamsize n) {
  if (!is_open()) return 0;
  const auto room = epptr() - pptr();
  if (n <= room) {
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  // What is buffered goes out first to keep the order. With 100 bytes of room, 200 bytes are then
  // copied into the emptied buffer, while 70000, more than its 65536, are written directly.
  drain();
  if (collect_) {
    text_.append(s, static_cast<size_t>(n));
  } else if (static_cast<size_t>(n) >= buf_.size()) {
    const int err = write_fd(fd_, s, static_cast<size_t>(n));
    if (err != 0) fail(err);
  } else {
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
  }
  return n;
}

// Hands the buffer to the system, or to text_ when collecting; it does not force the data to disk.
int FileBuf::sync() {
  drain();
  return 0;
}

void FileBuf::close() {
  if (collect_) {
    // Must come before collect_ is cleared, since drain() decides by that flag where the text
    // goes.
    drain();
    collect_ = false;
    // The text is moved out and the state reset before the file is touched, so a failure below
    // does not leave the buffer collecting.
    std::string text = std::move(text_);
    text_.clear();
    if (append_) append_text_file(name_, text);
    else replace_text_file(name_, text);
    return;
  }
  if (fd_ < 0) return;
  drain();
  const int fd = fd_;
  // Cleared before ::close, because fail() closes a descriptor still held in fd_, and that number
  // may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
  if (!part_.empty()) {
    // Renamed only after the close has succeeded, as some write errors show up only there; until
    // then the name keeps its former contents.
    if (::rename(part_.c_str(), name_.c_str()) != 0) fail(errno);
    part_gone(part_);
    part_.clear();
  }
}

// The end without stop or exception: buffered bytes are still written to the descriptor, but a
// part file is removed, not renamed, and collected text is dropped. Returns the first error met.
int FileBuf::close_quietly() noexcept {
  if (collect_) {
    collect_ = false;
    text_.clear();
    setp(buf_.data(), buf_.data() + buf_.size());
    return 0;
  }
  if (fd_ < 0) return 0;
  int err = 0;
  const size_t n = static_cast<size_t>(pptr() - pbase());
  if (n > 0) err = write_fd(fd_, pbase(), n);
  setp(buf_.data(), buf_.data() + buf_.size());
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (!part_.empty()) {  // unfinished: the name keeps what it held
    ::unlink(part_.c_str());
    part_gone(part_);
  }
  part_.clear();
  return err;
}

// Gives up the file and does not return. The descriptor, part file, buffer and table entry are
// dealt with before the report, since the stop it leads to may close the channels.
void FileBuf::fail(int err) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!part_.empty()) {
    ::unlink(part_.c_str());
    part_gone(part_);
  }
  part_.clear();
  setp(buf_.data(), buf_.data() + buf_.size());
  // a channel leaves the table (its stream is still at work), the log is
  // not written again
  Table& t = table();
  for (auto it = t.out.begin(); it != t.out.end(); ++it) {
    // The stream is recognised by its buffer; one used outside the channels, or already taken out
    // by unit_close, is not found and stays with its owner.
    if (it->second && it->second->rdbuf() == this) {
      if (it->first == log_unit) t.log_broken = true;
      t.failed.push_back(std::move(it->second));
      t.out.erase(it);
      break;
    }
  }
  file_write_failed(name_, err, "file");
}

// ------------------------------------------------------------ TextOut

TextOut::TextOut() : std::ostream(nullptr) {
  // The base was built with a null buffer, as buf_ did not exist yet, and so has badbit set.
  // Setting the buffer clears it; the exceptions() call would otherwise throw at once.
  rdbuf(&buf_);
  // The output operators catch what the buffer throws and set badbit; with this mask they pass the
  // same exception on instead of hiding it.
  exceptions(std::ios::badbit);  // a failed write stops the run from the buffer
}

TextOut::TextOut(const std::string& path, bool append) : TextOut() { open(path, append); }

TextOut::~TextOut() = default;

TextOut::TextOut(const std::string& path, OutMode mode) : TextOut() { open(path, mode); }

void TextOut::open(const std::string& path, bool append) { open(path, append ? OutMode::append : OutMode::whole); }

void TextOut::open(const std::string& path, OutMode mode) {
  // Error flags left from an earlier file would make the stream ignore further output.
  clear();
  const int err = buf_.open(path, mode);
  // The name is taken from the buffer, as it may be that of the part file that stood in the way.
  if (err != 0) file_open_failed(buf_.name(), err, true, "file");
}

int TextOut::try_open(const std::string& path, bool append) {
  clear();
  return buf_.open(path, append ? OutMode::append : OutMode::whole);
}

void TextOut::open_whole(const std::string& path, bool append) {
  clear();
  buf_.open_whole(path, append);
}

void TextOut::close() {
  flush();
  buf_.close();
}

// ------------------------------------------------------------ channels

bool unit_isopen(int u) {
  if (u == screen_unit) return true;
  const Table& t = table();
  auto it = t.out.find(u);
  return it != t.out.end() && it->second && it->second->is_open();
}

namespace {

// 0, or the error number and the file that could not be opened.
int open_channel(int u, const std::string& file, bool append, std::string& failed) {
  // A channel already in use is closed first, which completes its file. The new stream enters the
  // table only when its open succeeds, so after an error the channel is not open.
  unit_close(u);
  auto f = std::make_unique<TextOut>();
  const int err = f->try_open(file, append);
  if (err == 0) table().out[u] = std::move(f);
  else failed = f->name();
  return err;
}

}  // namespace

void unit_open(int u, const std::string& file, bool append) {
  std::string failed;
  const int err = open_channel(u, file, append, failed);
  if (err != 0) file_open_failed(failed, err, true, "file");
}

int unit_try_open(int u, const std::string& file, bool append) {
  std::string failed;
  return open_channel(u, file, append, failed);
}

void unit_open_whole(int u, const std::string& file, bool append) {
  unit_close(u);
  auto f = std::make_unique<TextOut>();
  f->open_whole(file, append);
  table().out[u] = std::move(f);
}

std::ostream& unit(int u) {
  if (u == screen_unit) return screen();
  Table& t = table();
  auto it = t.out.find(u);
  if (it == t.out.end() || !it->second) stop_tag("write on channel " + std::to_string(u) + " not open");
  // The reference holds until the channel is closed or opened again, as both destroy the stream.
  return *it->second;
}

void unit_close(int u) {
  Table& t = table();
  auto it = t.out.find(u);
  if (it == t.out.end()) return;
  std::unique_ptr<TextOut> f = std::move(it->second);
  t.out.erase(it);
  if (!f) return;
  if (u == log_unit) {  // the stop that follows must not write the log again
    const int err = f->close_quietly();
    if (err != 0) {
      // FileBuf::fail would mark the log through its table entry, which is already gone here, so
      // the mark is set by hand.
      t.log_broken = true;
      file_write_failed(f->name(), err, "file");
    }
    return;
  }
  // a failure stops here: the stream is no longer in the table
  f->close();
}

// With check each channel is completed as by unit_close and a failure stops the run. Without it,
// files are closed quietly, part files are removed and errors go to the screen.
void unit_close_all(bool check) {
  Table& t = table();
  while (!t.out.empty()) {
    // The first entry is taken afresh each time, since closing removes entries and would
    // invalidate an iterator kept across it.
    auto it = t.out.begin();
    const int u = it->first;
    if (check) {
      unit_close(u);
      continue;
    }
    std::unique_ptr<TextOut> f = std::move(it->second);
    t.out.erase(it);
    if (!f) continue;
    const int err = f->close_quietly();
    if (err != 0) {
      if (u == log_unit) t.log_broken = true;
      report_close_failure(f->name(), err);
    }
  }
  t.in.clear();
}

// Returns the table to its initial state without reporting errors. It also destroys the failed
// streams, so it must not be called from within a write on one of them.
void reset_units() {
  Table& t = table();
  for (auto& [u, f] : t.out)
    if (f) f->close_quietly();
  t.out.clear();
  t.in.clear();
  t.failed.clear();
  t.log_broken = false;
}

bool log_broken() { return table().log_broken; }
void set_log_broken() { table().log_broken = true; }

// ------------------------------------------------------------ LineReader

LineReader::~LineReader() { close(); }

int LineReader::open(const std::string& path, size_t longest) {
  close();
  name_ = path;
  // The caller can raise the limit above max_line but not lower it.
  limit_ = std::max(longest, max_line);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  // A directory can be opened for reading and would fail only at the first read, so it is refused
  // here.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  fd_ = fd;
  buf_.resize(in_buffer);
  beg_ = end_ = 0;
  eof_ = false;
  lineno_ = 0;
  return 0;
}

void LineReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  beg_ = end_ = 0;
  // Frees the memory too, so a view obtained from next() is no longer valid.
  buf_.clear();
  buf_.shrink_to_fit();
}

void LineReader::rewind() {
  if (fd_ < 0) return;
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    errl(1, ff("Error reading file ", quoted(name_)));
    errl(2, "   -> " + std::string(std::strerror(errno)));
    write_errlines(1, 2, true);
  }
  // Buffered text belongs to the old position and is dropped; clearing eof_ lets fill() read
  // again.
  beg_ = end_ = 0;
  eof_ = false;
  lineno_ = 0;
}

// Moves what is left to the front and reads more; false when nothing more comes.
bool LineReader::fill() {
  if (eof_ || fd_ < 0) return false;
  if (beg_ > 0) {
    std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  // This also keeps the request below from being zero bytes, whose result 0 would be taken for the
  // end of the file.
  if (end_ == buf_.size()) buf_.resize(2 * buf_.size());  // a line longer than the buffer, within the limit
  for (;;) {
    const ssize_t k = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      errl(1, ff("Error reading file ", quoted(name_)));
      errl(2, ff("   ... after line", lineno_));
      errl(3, "   -> " + std::string(std::strerror(errno)));
      write_errlines(1, 3, true);
    }
    if (k == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(k);
    return true;
  }
}

// lineno_ counts the lines already delivered, so the current one is the next number.
void LineReader::too_long() const { line_too_long(name_, lineno_ + 1, limit_); }

// Gives the next line without its end, which may be "\n", "\r\n" or a lone "\r". The view points
// into buf_ and holds until the next call, since fill() may move or reallocate the buffer.
bool LineReader::next(std::string_view& line) {
  if (fd_ < 0) return false;
  size_t from = 0;  // searched from beg_ this far without a line end
  for (;;) {
    const char* b = buf_.data();
    // from is counted from beg_, so it stays right after fill() has moved the text, and the part
    // already searched is not scanned again.
    size_t at = beg_ + from;
    while (at < end_ && b[at] != '\n' && b[at] != '\r') ++at;
    // a carriage return last in the buffer may be the first half of "\r\n"
    const bool open_cr = at + 1 == end_ && b[at] == '\r' && !eof_;
    // If the buffer ends in "ab\r", the line waits for one more fill: when "\n" follows, both are
    // skipped, at the end of the file "ab" is delivered. The second case is a last line without a
    // line end; a file ending in "\n" yields no extra empty line.
    if ((at < end_ && !open_cr) || (at == end_ && eof_ && end_ > beg_)) {
      const size_t len = at - beg_;
      if (len > limit_) too_long();
      line = std::string_view(b + beg_, len);
      if (at < end_) at += b[at] == '\r' && at + 1 < end_ && b[at + 1] == '\n' ? 2 : 1;
      beg_ = at;
      ++lineno_;
      return true;
    }
    if (at == end_ && eof_) return false;
    // Checked before the line is complete, otherwise a file without line ends would be read into
    // memory whole.
    if (at - beg_ > limit_) too_long();
    from = at - beg_;
    fill();  // moves the rest to the front and reads more, or marks the end
  }
}

// Copies the line, so it outlives further reading.
bool LineReader::next(std::string& line) {
  std::string_view v;
  if (!next(v)) return false;
  line.assign(v.data(), v.size());
  return true;
}

bool read_text_line(std::istream& in, std::string& line, const std::string& name, int64_t lineno) {
  line.clear();
  // Works on the stream buffer directly, so the stream's flags are set here by hand, as getline
  // would.
  std::streambuf* b = in.rdbuf();
  if (!b || !in.good()) return false;
  bool any = false;
  for (;;) {
    std::char_traits<char>::int_type c;
    try {
      c = b->sbumpc();
    } catch (...) {  // a read error (a directory, say): the stream fails as getline's would
      in.setstate(std::ios::badbit | std::ios::failbit);
      return false;
    }
    if (std::char_traits<char>::eq_int_type(c, std::char_traits<char>::eof())) {
      in.setstate(std::ios::eofbit);
      // Text before the end of the file counts as a last line and returns true with only eofbit
      // set; failbit is added when nothing was left.
      if (!any) {
        in.setstate(std::ios::failbit);
        return false;
      }
      break;
    }
    any = true;
    const char ch = std::char_traits<char>::to_char_type(c);
    if (ch == '\n') break;
    if (ch == '\r') {  // "\r\n" or a lone "\r"
      try {
        // sgetc only looks at the next character; after a lone "\r" it stays as the start of the
        // next line.
        if (std::char_traits<char>::eq_int_type(b->sgetc(), '\n')) b->sbumpc();
      } catch (...) {
        in.setstate(std::ios::badbit | std::ios::failbit);
        return false;
      }
      break;
    }
    // Tested before the character is added, so a line of exactly max_line characters still passes.
    // lineno is the number of lines read before this one.
    if (line.size() >= LineReader::max_line) line_too_long(name, lineno + 1);
    line += ch;
  }
  return true;
}

// ------------------------------------------------------------ input units

int in_unit_open(int u, const std::string& file) {
  auto r = std::make_unique<LineReader>();
  const int err = r->open(file);
  // A failed open leaves a reader already on this unit in place; a successful one replaces and
  // closes it.
  if (err != 0) return err;
  table().in[u] = std::move(r);
  return 0;
}

bool in_unit_isopen(int u) {
  const Table& t = table();
  auto it = t.in.find(u);
  return it != t.in.end() && it->second && it->second->is_open();
}

LineReader& in_unit(int u) {
  Table& t = table();
  auto it = t.in.find(u);
  if (it == t.in.end() || !it->second) stop_tag("input unit " + std::to_string(u) + " not open");
  return *it->second;
}

// Destroying the reader closes its file; a unit that is not open is ignored.
void in_unit_close(int u) { table().in.erase(u); }

}  // namespace tvn
