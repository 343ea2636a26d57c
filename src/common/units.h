// The files of a run by unit number, in one table: output channels (6 is
// the screen, standard output, redirectable for tests; 99 the log file;
// others text files opened by their writers) and text input units (the data
// and pedigree files of the passes over them). Every write, flush and close
// of a file is checked here, for text and record files alike: a failure
// stops the run with a message naming the file and the system's reason.
//
// Every file goes through one table of units (`common/units.h`): the screen and
// log channels, checked text outputs (`TextOut`), record files (`RecWriter`,
// `RecReader` in `common/recfile.h`) and the data and pedigree input units with
// a bounded line reader (`LineReader`, `read_text_line`: lines up to 1 MB,
// `LineReader` takes a larger bound for files whose lines grow with the
// problem; a line ends at "\n", "\r\n" or a lone "\r"). Every write, flush
// and close is checked; a failure stops the run naming the file and the
// system's reason. A text output that replaces its file (every one but the
// appended logs such as "Iterates" and the SNP-by-SNP results, written in
// place SNP by SNP, `OutMode::in_place`) is written whole: under its name +
// ".part", renamed over the name when it is closed, removed at a stop
// (`OutMode` of `common/units.h`; `replace_text_file` of `common/wholefile.h`);
// the ".part" file is made afresh (`open_part`): one left by an earlier run,
// or a link planted under its name, is removed first and never written
// through.
// A channel opened whole to append (`unit_open_whole`) collects its text in
// memory and adds it to its file in one write when it is closed, so that a
// stop leaves no half section; opened whole to replace, it is written whole
// as any other. "BestPoint" is
// written whole, and one that cannot be written stops the run. At the start of
// a run that estimates, and of an H-inverse run, the driver removes the result
// files of an earlier run that this run writes again (`remove_earlier_results`,
// `remove_results`, output), so that a run
// killed before its end never leaves results of two runs side by side. Cache
// files that later runs reuse (the relationship-inverse files, "inbreed.bin")
// carry a checksum and are written whole as record files; a damaged cache is
// rebuilt with a screen line, a damaged file of the user stops the run. A run
// holds the lock file "TAVRIN.lock" in its working directory from start to end
// (`common/worklock.h`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace tvn {

constexpr int screen_unit = 6;
constexpr int log_unit = 99;

std::ostream& screen();
// Redirect the screen (nullptr restores standard output); used by tests.
void set_screen(std::ostream* s);

// ------------------------------------------------------------ file errors

// 0, or the error number with which opening the existing file for writing
// fails (a read-only file, a directory); the file is not changed.
int may_write(const std::string& path);

// Writes all n bytes to the descriptor; 0, or the error number of a failure.
int write_fd(int fd, const void* p, size_t n);
// Reads the n bytes from offset at of the descriptor into p (interrupted
// reads resumed); false if the file ends before them or a read fails.
bool read_fd_at(int fd, int64_t at, size_t n, void* p);
// Writes all n bytes to the descriptor; a failure stops the run naming the
// file (kind "file" or "binary file") and the reason.
void write_all(int fd, const void* p, size_t n, const std::string& name, const char* kind);
// Creates the temporary file of a whole file (its name + ".part") for
// writing: whatever holds that name (a file or a link left by an earlier
// run) is removed first, and the file is made afresh, exclusively and
// never through a link, so that no other file is written or replaced
// through it. 0, with fd its descriptor, or the error number.
int open_part(const std::string& part, int& fd);
// The stop for a file that cannot be opened (writing: for writing).
[[noreturn]] void file_open_failed(const std::string& name, int err, bool writing, const char* kind);
// What path names (through links) when it is there but not a regular file:
// "a named pipe", "a character device" (as /dev/urandom), "a block device",
// "a socket", "a directory", "a special file"; empty for a regular file or
// a missing one.
std::string not_regular_file(const std::string& path);
// Stops the run at once when the input path is there but not a regular
// file: what (as "Parameter file") it is, and that an input is read from a
// regular file (a pipe or a device may never end, or not hold still for a
// second reading). A missing file is left to its reader.
void require_regular_input(const std::string& path, std::string_view what);
// The stop for a failed write, flush or close.
[[noreturn]] void file_write_failed(const std::string& name, int err, const char* kind);

// ------------------------------------------------------------ text output

// How a text output takes its file. whole: the file is written beside it,
// under its name + ".part", and renamed over it by close(), so that it is
// replaced only when complete; a stop before the close (or a killed run)
// leaves no half-written file under the name, and the unfinished one is
// removed at a stop. A file that exists must be one that may be written (a
// read-only file stops the opening as it would in place); a name that is a
// link or a special file is written in place. append: the text goes after
// what the file holds (created when missing). in_place: the file is emptied
// and written as the text comes, for the results of a long loop that are
// complete line by line (what was done before a stop stays).
enum class OutMode { whole, append, in_place };

// Buffered output to a file descriptor; a failed write stops the run.
class FileBuf : public std::streambuf {
 public:
  FileBuf() = default;
  ~FileBuf() override;
  FileBuf(const FileBuf&) = delete;
  FileBuf& operator=(const FileBuf&) = delete;
  // 0, or the error number when the file cannot be opened (name() then
  // gives the temporary file of a whole file when that one is in the way).
  int open(const std::string& path, OutMode mode);
  // append: collects the text in memory instead, for the file path:
  // close() appends it in one piece, close_quietly() drops it. Otherwise as
  // open(path, OutMode::whole), a file that cannot be opened stopping the run.
  void open_whole(const std::string& path, bool append);
  bool is_open() const { return fd_ >= 0 || collect_; }
  // Writes what is buffered and closes (a whole file renamed over its name);
  // a failure stops the run.
  void close();
  // Closes without a stop (an unfinished whole file removed); returns the
  // error number of a failure, 0 if none.
  int close_quietly() noexcept;
  const std::string& name() const { return name_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void drain();
  [[noreturn]] void fail(int err);
  int fd_ = -1;
  bool collect_ = false, append_ = false;  // open_whole: held in text_
  std::string name_, text_;
  std::string part_;  // a whole file: the name it is written under, else empty
  std::vector<char> buf_;
};

// A text file written by one routine: written whole (or appended to), every
// write checked; close() before the end of the routine so that the file is
// put in place and a failure at the close stops the run too.
class TextOut : public std::ostream {
 public:
  TextOut();
  // Opens; a file that cannot be opened for writing stops the run.
  explicit TextOut(const std::string& path, bool append = false);
  ~TextOut() override;
  TextOut(const std::string& path, OutMode mode);
  void open(const std::string& path, bool append = false);
  void open(const std::string& path, OutMode mode);
  // 0, or the error number when the file cannot be opened.
  int try_open(const std::string& path, bool append = false);
  // Collects the text in memory for path (see unit_open_whole).
  void open_whole(const std::string& path, bool append);
  bool is_open() const { return buf_.is_open(); }
  void close();
  int close_quietly() noexcept { return buf_.close_quietly(); }
  const std::string& name() const { return buf_.name(); }

 private:
  FileBuf buf_;
};

bool unit_isopen(int u);
// Opens a text channel on a file: appended to (created when missing) or
// written whole (OutMode::whole: in place when the channel is closed). A
// file that cannot be opened stops the run.
void unit_open(int u, const std::string& file, bool append);
// As unit_open, but returns 0 or the error number instead of stopping.
int unit_try_open(int u, const std::string& file, bool append);
// Opens a channel whose file changes only when it is closed (unit_close,
// the normal end): appended in one write (the text collected in memory), or
// replaced whole as by unit_open. A run that stops before leaves the file as
// it was.
void unit_open_whole(int u, const std::string& file, bool append);
std::ostream& unit(int u);
// Flushes and closes; a failure stops the run.
void unit_close(int u);
// Closes every channel and input unit. check: a failure stops the run (the
// normal end); otherwise (at a stop) failures are reported on the screen.
void unit_close_all(bool check = false);
// Empties the table (with the shared records, for tests): as unit_close_all
// without checks, and the log may be written again.
void reset_units();
// The log file could not be written: messages go to the screen only.
bool log_broken();
void set_log_broken();

// ------------------------------------------------------------ text input

// Lines of a text file read through a large buffer: a line ends at "\n",
// "\r\n" or a lone "\r" (the line ends of Unix, Windows and old Macintosh
// files, mixed as they come), which is not part of the line; a last line
// without a line end counts. A line longer than its limit (max_line unless
// opened with a larger one; no real record comes near it, a file without
// line ends does) stops the run naming the file and the line number, as does
// a read error.
class LineReader {
 public:
  static constexpr size_t max_line = size_t{1} << 20;

  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // 0, or the error number when the file cannot be opened (a directory: EISDIR).
  // longest: the longest line accepted (at least max_line), for files whose
  // lines grow with the size of the problem; the buffer grows as needed.
  int open(const std::string& path, size_t longest = max_line);
  bool is_open() const { return fd_ >= 0; }
  void close();
  // The next line; false at the end of the file. The view lasts until the
  // next call.
  bool next(std::string_view& line);
  bool next(std::string& line);
  // Back to the first line.
  void rewind();
  // Lines read since the opening or the last rewind.
  int64_t line_no() const { return lineno_; }
  const std::string& name() const { return name_; }

 private:
  bool fill();
  [[noreturn]] void too_long() const;
  int fd_ = -1;
  std::string name_;
  std::vector<char> buf_;
  size_t beg_ = 0, end_ = 0;
  bool eof_ = false;
  int64_t lineno_ = 0;
  size_t limit_ = max_line;
};

// Reads the next line of a stream as LineReader does (the same line ends,
// dropped, and the same bound on its length) for the
// readers of small text files; name: the file, for the message.
bool read_text_line(std::istream& in, std::string& line, const std::string& name, int64_t lineno);

// Text input units: a file opened on a number for the passes over it.
// in_unit_open returns 0 or the error number of the failed opening.
int in_unit_open(int u, const std::string& file);
bool in_unit_isopen(int u);
// The reader of an open unit; a unit not open stops with a short tag.
LineReader& in_unit(int u);
void in_unit_close(int u);

}  // namespace tvn
