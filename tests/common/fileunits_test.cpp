// The table of file units: the bounded line reader, the checked text
// output and its failures, the log that cannot be written, checksums and
// the tolerant reading of record files, and the allocation report.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/recfile.h"
#include "common/wholefile.h"
#include "support/filesize_limit.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::FileSizeLimit;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

class FileUnits : public test::TvnTest {};

TEST_F(FileUnits, LinesWithoutTheirEndsCountedAndRewound) {
  const size_t long_line = LineReader::max_line - 1;
  std::string big3;
  for (int k = 0; k < 3; ++k) big3 += std::string(long_line, 'u') + "\n";
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"unix", "a b\nc\n", {"a b", "c"}},
      {"windows", "a b\r\nc\r\n", {"a b", "c"}},
      {"no end after the last line", "a\n\nb", {"a", "", "b"}},
      {"carriage returns only", "a b\rc\r", {"a b", "c"}},
      {"mixed", "a\r\nb\rc\nd\r\r\ne", {"a", "b", "c", "d", "", "e"}},
      {"empty", "", {}},
      {"a line of the whole bound", std::string(LineReader::max_line, 'x') + "\r\ny\n",
       {std::string(LineReader::max_line, 'x'), "y"}},
      // "\r" the last byte of the first read, "\n" the first of the next
      {"a line end across the read buffer", big3 + std::string(long_line, 'w') + "\r\ny\rz",
       {std::string(long_line, 'u'), std::string(long_line, 'u'), std::string(long_line, 'u'),
        std::string(long_line, 'w'), "y", "z"}},
  };
  // "\r" the last byte of a read and "\n" the first of the next, for reads
  // of any power of two up to the bound
  for (size_t n = size_t{1} << 12; n <= LineReader::max_line; n *= 2)
    cases.push_back({"a line end across a read of " + std::to_string(n), std::string(n - 1, 'v') + "\r\nq\r",
                     {std::string(n - 1, 'v'), "q"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("t.txt", c.text);
    LineReader r;
    ASSERT_EQ(r.open("t.txt"), 0);
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::string> got;
      std::string l;
      while (r.next(l)) got.push_back(l);
      EXPECT_EQ(got, c.lines);
      EXPECT_EQ(r.line_no(), static_cast<int64_t>(c.lines.size()));
      r.rewind();
    }
    // the readers of small files split the same lines
    std::istringstream in(c.text);
    std::vector<std::string> got;
    std::string l;
    for (int64_t n = 0; read_text_line(in, l, "t.txt", n); ++n) got.push_back(l);
    EXPECT_EQ(got, c.lines);
  }
}

TEST_F(FileUnits, LineBeyondTheBoundStopsNamingFileAndLine) {
  write_file("t.txt", "1 2\n3 4\n" + std::string(LineReader::max_line + 1, '7'));
  LineReader r;
  ASSERT_EQ(r.open("t.txt"), 0);
  std::string l;
  EXPECT_TRUE(r.next(l));
  EXPECT_TRUE(r.next(l));
  EXPECT_STOP(r.next(l), " Line 3 of file \"t.txt\" is longer than 1048576 characters\n");
  // the readers of small files keep the same bound
  clear_screen();
  std::istringstream in("ok\n" + std::string(LineReader::max_line + 1, 'z'));
  EXPECT_TRUE(read_text_line(in, l, "small.txt", 0));
  EXPECT_STOP(read_text_line(in, l, "small.txt", 1), " Line 2 of file \"small.txt\" is longer than");
  // a directory is no text file
  fs::create_directory("d");
  EXPECT_EQ(r.open("d"), EISDIR);
  EXPECT_EQ(r.open("missing"), ENOENT);
}

TEST_F(FileUnits, WriteFlushAndCloseFailuresStop) {
  fs::create_symlink("/dev/full", "full.txt");
  // a write that fills the buffer
  {
    TextOut o("full.txt");
    EXPECT_STOP(o << std::string(1 << 17, 'x'), " Error writing file \"full.txt\"\n");
    EXPECT_NE(screen_text().find("   -> No space left on device\n"), std::string::npos);
  }
  // a short text fails at the close of its channel
  clear_screen();
  unit_open(9, "full.txt", false);
  unit(9) << "one line\n";
  EXPECT_STOP(unit_close(9), " Error writing file \"full.txt\"\n");
  EXPECT_FALSE(unit_isopen(9));
  // a file that cannot be created
  clear_screen();
  EXPECT_STOP(unit_open(9, "no/such/dir.txt", false), " File \"no/such/dir.txt\" cannot be opened for writing\n");
  // the normal end closes what is open and stops on a failure
  clear_screen();
  unit_open(9, "full.txt", true);
  unit(9) << "x\n";
  EXPECT_STOP(unit_close_all(true), " Error writing file \"full.txt\"\n");
}

TEST_F(FileUnits, WrittenWholeTheFileIsReplacedOnlyWhenComplete) {
  write_file("r.txt", "earlier run\n");
  unit_open(9, "r.txt", false);
  unit(9) << std::string(1 << 17, 'x') << '\n';  // more than the buffer: written out already
  EXPECT_EQ(read_file("r.txt"), "earlier run\n");
  EXPECT_TRUE(fs::exists("r.txt.part"));
  unit_close(9);
  EXPECT_EQ(read_file("r.txt"), std::string(1 << 17, 'x') + "\n");
  EXPECT_FALSE(fs::exists("r.txt.part"));
  // a stop before the close: the name keeps what it held, nothing unfinished stays
  unit_open(9, "r.txt", false);
  unit(9) << "half";
  {
    TextOut o("s.txt");
    o << "never closed";
  }
  unit_close_all(false);
  EXPECT_EQ(read_file("r.txt"), std::string(1 << 17, 'x') + "\n");
  EXPECT_FALSE(fs::exists("r.txt.part"));
  EXPECT_FALSE(fs::exists("s.txt"));
  EXPECT_FALSE(fs::exists("s.txt.part"));
  // a directory of the name stops at the opening, a link is written through
  fs::create_directory("d.txt");
  EXPECT_STOP(unit_open(9, "d.txt", false), " File \"d.txt\" cannot be opened for writing\n");
  EXPECT_NE(screen_text().find("   -> Is a directory\n"), std::string::npos);
  write_file("target.txt", "");
  fs::create_symlink("target.txt", "link.txt");
  TextOut l("link.txt");
  l << "through the link\n";
  l.close();
  EXPECT_TRUE(fs::is_symlink("link.txt"));
  EXPECT_EQ(read_file("target.txt"), "through the link\n");
  // written in place: emptied at the opening, what was written before a stop stays
  write_file("loop.txt", "earlier run\n");
  {
    TextOut p("loop.txt", OutMode::in_place);
    EXPECT_EQ(read_file("loop.txt"), "");
    p << "first result\n";
    p.flush();
  }
  EXPECT_EQ(read_file("loop.txt"), "first result\n");
  EXPECT_FALSE(fs::exists("loop.txt.part"));
}

TEST_F(FileUnits, WholeChannelPutsItsTextIntoTheFileInOnePieceAtTheClose) {
  write_file("section.txt", "head\n");
  unit_open_whole(9, "section.txt", true);
  EXPECT_TRUE(unit_isopen(9));
  const std::string big(200000, 'y');  // beyond the buffer of a channel
  unit(9) << "first\n" << big << '\n' << 42 << '\n';
  EXPECT_EQ(read_file("section.txt"), "head\n");
  unit_close(9);
  EXPECT_FALSE(unit_isopen(9));
  EXPECT_EQ(read_file("section.txt"), "head\nfirst\n" + big + "\n42\n");
  // replacing: the normal end writes it
  unit_open_whole(9, "section.txt", false);
  unit(9) << "new\n";
  unit_close_all(true);
  EXPECT_EQ(read_file("section.txt"), "new\n");
  EXPECT_FALSE(fs::exists("section.txt.part"));
  // a run that stops drops the unfinished text
  unit_open_whole(9, "section.txt", true);
  unit(9) << "half a section";
  unit_close_all(false);
  EXPECT_EQ(read_file("section.txt"), "new\n");
  // a file that cannot be written stops at the close, naming it
  unit_open_whole(9, "no/such/dir.txt", true);
  unit(9) << "x\n";
  EXPECT_STOP(unit_close(9), "\"no/such/dir.txt\"");
}

// A file written piece by piece appears whole at the close; a run that
// stops before leaves the earlier file and nothing beside it.
TEST_F(FileUnits, WholeTextFileReplacesOnlyWhenClosed) {
  write_file("out.dat", "earlier\n");
  {
    TextOut w;
    w.open_whole("out.dat", false);
    w << "first line\n";
    EXPECT_EQ(read_file("out.dat"), "earlier\n");
    w.close();
  }
  EXPECT_EQ(read_file("out.dat"), "first line\n");
  EXPECT_FALSE(fs::exists("out.dat.part"));
  try {
    TextOut w;
    w.open_whole("out.dat", false);
    w << "half";
    throw tavrin_exit{1};
  } catch (const tavrin_exit&) {
  }
  EXPECT_EQ(read_file("out.dat"), "first line\n");
  EXPECT_FALSE(fs::exists("out.dat.part"));
  // a failed write (beyond the file-size limit, as on a full disk) stops
  // naming the file and leaves the earlier one
  unit_open_whole(9, "out.dat", false);
  {
    const FileSizeLimit limit(size_t{1} << 18);
    EXPECT_STOP(unit(9) << std::string(size_t{1} << 20, 'y'), " Error writing file \"out.dat\"\n   -> File too large");
  }
  EXPECT_EQ(read_file("out.dat"), "first line\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status("out.dat.part")));
  // a ".part" an earlier run left as a link is removed, not written through
  for (const char* target : {"victim.txt", "/dev/full"}) {
    SCOPED_TRACE(target);
    if (target[0] != '/') write_file(target, "not this run's\n");
    fs::create_symlink(target, "out.dat.part");
    replace_text_file("out.dat", "third\n");
    EXPECT_EQ(read_file("out.dat"), "third\n");
    EXPECT_FALSE(fs::is_symlink("out.dat"));
    EXPECT_FALSE(fs::exists(fs::symlink_status("out.dat.part")));
  }
  EXPECT_EQ(read_file("victim.txt"), "not this run's\n");
  // and so does one the ".part" of which cannot be opened
  clear_screen();
  EXPECT_STOP(replace_text_file("no/such/dir.txt", "x"), " File \"no/such/dir.txt\" cannot be opened for writing");
}

TEST_F(FileUnits, LogThatCannotBeWrittenStopsOnceOnTheScreen) {
  fs::create_symlink("/dev/full", "TAVRIN.log");
  errl(1, " a message");
  EXPECT_STOP(write_errlines(1, 1, false), " a message\n Error writing file \"TAVRIN.log\"\n");
  EXPECT_TRUE(log_broken());
  // later messages go to the screen only; the stop is written once
  clear_screen();
  errl(1, " later");
  EXPECT_STOP(write_errlines(1, 1, true), " later\n Programmed (error) stop for \"TAVRIN\" encountered\n");
  reset_units();
  EXPECT_FALSE(log_broken());
}

TEST_F(FileUnits, ChecksumOfRecordContentsAndInPlacePatch) {
  {
    RecWriter w("c.bin");
    w.put(int32_t{3}, int64_t{0});
    w.start_digest();
    w.put(1.5, int32_t{7});
    w.put(std::vector<double>{1, 2, 3});
    const uint64_t sum = w.digest();
    w.patch(8, &sum, sizeof sum);
    w.close();
  }
  // the digest does not depend on how the contents were cut into items
  Digest64 whole, parts;
  const std::string s = "abcdefghijklmnopqrstuvwxyz0123";
  whole.add(s.data(), s.size());
  for (size_t k = 0; k < s.size(); k += 3) parts.add(s.data() + k, std::min<size_t>(3, s.size() - k));
  EXPECT_EQ(whole.value(), parts.value());
  Digest64 other;
  other.add("abcdefghijklmnopqrstuvwxyz0124", 30);
  EXPECT_NE(other.value(), whole.value());

  RecReader r("c.bin");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.get<int32_t>(), 3);
  const auto sum = static_cast<uint64_t>(r.get<int64_t>());
  r.start_digest();
  while (r.next()) {
  }
  EXPECT_EQ(r.digest(), sum);
  // one byte of the contents changed: another digest
  std::string b = read_file("c.bin");
  b[b.size() - 10] ^= 1;
  write_file("c.bin", b);
  RecReader d("c.bin");
  d.next();
  d.start_digest();
  while (d.next()) {
  }
  EXPECT_NE(d.digest(), sum);
}

TEST_F(FileUnits, TolerantReaderReportsDamageInsteadOfStopping) {
  {
    RecWriter w("t.bin");
    w.put(int32_t{1}, int32_t{2});
    w.put(int32_t{3});
    w.close();
  }
  std::string b = read_file("t.bin");
  b[16] = 9;  // the length word of the second record
  write_file("t.bin", b);
  RecReader r("t.bin");
  r.set_tolerant(true);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.get<int32_t>(), 1);
  EXPECT_EQ(r.get<int32_t>(), 2);
  EXPECT_THROW(r.get<int32_t>(), RecDamage);
  EXPECT_THROW(r.next(), RecDamage);
  EXPECT_EQ(screen_text(), "");
  // the same file stops a reader of user input
  RecReader s("t.bin");
  s.next();
  EXPECT_STOP(s.next(), " Damaged binary file \"t.bin\"\n");
}

// What an input is that is not a regular file, through links: a stop at
// once names it and what it is, before anything reads from it.
TEST_F(FileUnits, InputThatIsNotARegularFileIsNamedAtOnce) {
  write_file("plain", "1\n");
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  fs::create_directory("dir");
  fs::create_symlink("/dev/null", "null");
  fs::create_symlink("plain", "to_plain");
  const struct {
    const char* path;
    const char* kind;  // "": read as it stands
    const char* message;
  } cases[] = {
      {"plain", "", ""},
      {"to_plain", "", ""},
      {"missing", "", ""},
      {"pipe", "a named pipe", " Input file \"pipe\" is a named pipe, not a regular file\n"},
      {"null", "a character device",
       " Input file \"null\" (a link to \"/dev/null\") is a character device, not a regular file\n"},
      {"dir", "a directory", " Input file \"dir\" is a directory, not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(not_regular_file(c.path), c.kind);
    clear_screen();
    if (*c.kind == '\0') {
      require_regular_input(c.path, "Input file");
      EXPECT_EQ(screen_text(), "");
    } else {
      EXPECT_STOP(require_regular_input(c.path, "Input file"), c.message);
      EXPECT_NE(screen_text().find(" ... an input is read from a regular file: copy its contents into one\n"),
                std::string::npos);
    }
  }
}

TEST_F(FileUnits, AllocationFailureNamesWhatAndItsSize) {
  EXPECT_STOP(alloc_or_stop("allocfixed", [] { Mat<std::string> m(int64_t{1} << 40, 1 << 20); }),
              " Allocation failure: not enough memory for \"allocfixed\"\n"
              "   ... bytes requested: more than 64 bits can count\n");
  clear_screen();
  // an allocation the machine refuses (thrown here: a sanitizer build stops at such a request)
  EXPECT_STOP(alloc_or_stop("alloc zhz", [] { throw alloc_error(int64_t{9007199254740992}); }),
              " Allocation failure: not enough memory for \"alloc zhz\"\n"
              "   ... bytes requested                             =    9007199254740992\n");
  clear_screen();
  EXPECT_STOP(check_memory("A limit", int64_t{1} << 62), " A limit: more memory needed than this machine has\n");
  check_memory("A small array", 1024);  // goes on
}

}  // namespace
}  // namespace tvn
