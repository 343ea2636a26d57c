// Record files: layout as gfortran writes unformatted sequential files,
// round trips, and the stop on damaged files.
#include "common/recfile.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::read_file;
using test::write_file;

// Appends byte by byte, so zero bytes are kept and values from 0x80 to 0xff keep their bit
// pattern.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// write(10) 7, 2.5d0, .true., nm (character*6 'abc'), 123456789012_8, 1.5, .false.
// write(10)
// write(10) (/ 1, 2, 3 /)
const std::string gfortran_mixed = bytes(
    {0x26, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
     0x40, 0x01, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x20, 0x20, 0x20, 0x14, 0x1a, 0x99, 0xbe,
     0x1c, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x01, 0x00,
     0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00});

// Built with -fmax-subrecord-length=8: records of bytes 1..20, 1..3, 1..8.
const std::string gfortran_subrecords = bytes(
    {0xf8, 0xff, 0xff, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x08, 0x00, 0x00,
     0x00, 0xf8, 0xff, 0xff, 0xff, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0xf8, 0xff,
     0xff, 0xff, 0x04, 0x00, 0x00, 0x00, 0x11, 0x12, 0x13, 0x14, 0xfc, 0xff, 0xff, 0xff, 0x03,
     0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01,
     0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x08, 0x00, 0x00, 0x00});

using RecFile = test::TvnTest;

TEST_F(RecFile, WritesTheBytesGfortranWrites) {
  RecWriter w("mixed.bin");
  // The items lie without padding: 4 + 8 + 4 + 6 + 8 + 4 + 4 = 38 bytes, which is the 0x26 before
  // and after the record. A bool takes four bytes like a Fortran logical, and Chars fills "abc"
  // with blanks to 6.
  w.put(7, 2.5, true, Chars{"abc", 6}, int64_t{123456789012}, 1.5f, false);
  // An empty record still counts: it is two zero lengths, 8 bytes in the file.
  w.write(nullptr, 0);
  w.put(std::vector<int32_t>{1, 2, 3});
  EXPECT_EQ(w.records(), 3);
  w.close();
  EXPECT_EQ(read_file("mixed.bin"), gfortran_mixed);
}

TEST_F(RecFile, AWholeFileIsReadOnlyWhenItIsARegularFileWithinTheLimit) {
  write_file("mixed.bin", gfortran_mixed);
  std::filesystem::create_directory("adir");
  std::vector<std::byte> buf;
  // The limit is inclusive: a file of exactly that size is read, and a limit one byte smaller
  // refuses it at the end of this test.
  ASSERT_TRUE(read_file_whole("mixed.bin", static_cast<int64_t>(gfortran_mixed.size()), buf));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), buf.size()), gfortran_mixed);
  write_file("empty.bin", "");
  EXPECT_TRUE(read_file_whole("empty.bin", 0, buf));
  // The buffer held the earlier file, so a successful read must replace its contents, even with
  // nothing.
  EXPECT_TRUE(buf.empty());
  for (const char* bad : {"missing.bin", "adir"}) EXPECT_FALSE(read_file_whole(bad, 1 << 20, buf)) << bad;
  EXPECT_FALSE(read_file_whole("mixed.bin", static_cast<int64_t>(gfortran_mixed.size()) - 1, buf));
}

TEST_F(RecFile, ReadsWhatGfortranWrote) {
  write_file("mixed.bin", gfortran_mixed);
  RecReader r("mixed.bin");
  ASSERT_TRUE(r.next());
  // Items carry no type in the file, so they have to be taken in the order and widths in which
  // they were written.
  EXPECT_EQ(r.get<int32_t>(), 7);
  EXPECT_EQ(r.get<double>(), 2.5);
  EXPECT_TRUE(r.get<bool>());
  EXPECT_EQ(r.get_chars(6), "abc   ");
  EXPECT_EQ(r.get<int64_t>(), 123456789012);
  EXPECT_EQ(r.get<float>(), 1.5f);
  EXPECT_FALSE(r.get<bool>());
  EXPECT_EQ(r.left(), 0u);
  // Record 1 is used up, yet eof() speaks of the file, not of the record, and two records follow.
  EXPECT_FALSE(r.eof());
  ASSERT_TRUE(r.next());
  // An empty record makes next() return true with size 0; only false means the end of the file,
  // and it stays false when asked again.
  EXPECT_EQ(r.record().size(), 0u);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.get_vec<int32_t>(3), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(r.record_number(), 3);
  EXPECT_TRUE(r.eof());
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.next());
  r.rewind();
  EXPECT_EQ(r.record_number(), 0);
  std::vector<std::byte> rec;
  ASSERT_TRUE(r.read(rec));
  EXPECT_EQ(rec.size(), 38u);
}

TEST_F(RecFile, SubrecordsAsGfortran) {
  std::vector<uint8_t> b(20);
  std::iota(b.begin(), b.end(), 1);
  // The limit is static and shared by all writers, so it is put back before the checks; a value of
  // 8 left behind would change the files of later tests.
  const size_t saved = RecWriter::max_subrecord;
  RecWriter::max_subrecord = 8;
  {
    RecWriter w("sub.bin");
    // 20 bytes split into 8 + 8 + 4. A negative leading length says that another piece follows, a
    // negative trailing length that one came before: the pairs are -8/8, -8/-8 and 4/-4.
    w.write(b.data(), 20);
    w.write(b.data(), 3);
    // Eight bytes just fit the limit, so this record stays in one piece with plain lengths of 8.
    w.put(std::vector<int32_t>{0x04030201, 0x08070605});
    w.close();
  }
  RecWriter::max_subrecord = saved;
  EXPECT_EQ(read_file("sub.bin"), gfortran_subrecords);
  RecReader r("sub.bin");
  ASSERT_TRUE(r.next());
  ASSERT_EQ(r.record().size(), 20u);
  EXPECT_EQ(std::memcmp(r.record().data(), b.data(), 20), 0);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.record().size(), 3u);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.get<int32_t>(), 0x04030201);
  EXPECT_FALSE(r.next());
}

TEST_F(RecFile, RoundTripsLargeRecordsAndAppends) {
  std::vector<double> big(400000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = 0.5 * static_cast<double>(i);
  {
    RecWriter w("big.bin");
    // The int32 in front puts the doubles at offset 4 of a record of 3,200,004 bytes, so they are
    // not aligned to 8 within it.
    for (int k = 1; k <= 3; ++k) w.put(k, std::span<const double>(big));
    w.close();
  }
  {
    RecWriter w("big.bin", RecWriter::Mode::append);
    w.put(int64_t{-1});
    w.close();
  }
  RecReader r("big.bin");
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.get<int32_t>(), k);
    std::vector<double> back(big.size());
    r.get(back.data(), back.size());
    EXPECT_EQ(back, big);
  }
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.get<int64_t>(), -1);
  EXPECT_TRUE(r.eof());
}

// A whole file goes through a ".part" made afresh: a file or a link an
// earlier run left under that name is removed, its target never written.
TEST_F(RecFile, WholeFileNeverWritesThroughALeftoverPart) {
  write_file("victim.bin", gfortran_mixed);
  // The link comes first, when res.bin does not exist yet; the second round also replaces the
  // res.bin of the first.
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "file");
    if (link) std::filesystem::create_symlink("victim.bin", "res.bin.part");
    else write_file("res.bin.part", "unfinished");
    RecWriter w("res.bin", RecWriter::Mode::whole);
    w.put(1);
    w.close();
    EXPECT_EQ(read_file("res.bin"), bytes({4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}));
    // A link renamed to res.bin would still show the right bytes when read, so the name itself is
    // checked here and the victim's contents at the end.
    EXPECT_FALSE(std::filesystem::is_symlink("res.bin"));
    // symlink_status does not follow links, so a leftover link counts as existing whatever became
    // of its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("res.bin.part")));
  }
  EXPECT_EQ(read_file("victim.bin"), gfortran_mixed);
}

// Replace mode keeps an existing file until the first record is written.
TEST_F(RecFile, ReplacedOnlyFromTheFirstWrite) {
  write_file("keep.bin", gfortran_mixed);
  {
    RecWriter w("keep.bin");
    w.close();
  }
  EXPECT_EQ(read_file("keep.bin"), gfortran_mixed);
  {
    RecWriter w("keep.bin");
    w.put(1);
    w.close();
  }
  EXPECT_EQ(read_file("keep.bin"), bytes({4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}));
  // With no file to keep, closing without a record still creates one.
  RecWriter("new.bin").close();
  EXPECT_TRUE(std::filesystem::exists("new.bin"));
}

TEST_F(RecFile, DamagedFilesStopWithTheirName) {
  const std::string ok = bytes({4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0});
  struct Case {
    std::string content;
    const char* why;
  };
  // The first two cases start with a sound record, so the fault must be reported for record 2. The
  // length 0x80000000 is -2^31, which has no positive counterpart in 32 bits. A leading -4
  // promises another piece: in one case the file ends there, in the last the second piece ends
  // with 4 although a piece came before it, which calls for -4.
  const Case cases[] = {
      {ok + bytes({4, 0}), "record 2: the file ends inside the record length"},
      {ok + bytes({100, 0, 0, 0, 1, 2, 3}), "record 2: record length 100 runs past the end"},
      {bytes({4, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}), "record 1: trailing length 5 where 4 was expected"},
      {bytes({0, 0, 0, 0x80, 1, 0, 0, 0}), "record 1: invalid record length"},
      {bytes({0xfc, 0xff, 0xff, 0xff, 1, 0, 0, 0, 4, 0, 0, 0}),
       "record 1: the record continues past the end of the file"},
      {bytes({0xfc, 0xff, 0xff, 0xff, 1, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}),
       "record 1: trailing length 4 where -4 was expected"},
  };
  for (const Case& c : cases)
    for (const int how : {0, 1, 2}) {
      // Drops the message of the previous round, which names the same file and could otherwise
      // satisfy the check below.
      clear_screen();
      write_file("bad.bin", c.content);
      RecReader r("bad.bin");
      std::vector<std::byte> out;
      // next(), append_next(), and next_inline() of the records' length before next()
      const auto step = [&] { return how == 1 ? r.append_next(out) : (how == 2 && r.next_inline(4)) || r.next(); };
      // Sound records are stepped over until the damaged one is met; all three ways of reading
      // must stop there with the same reason.
      EXPECT_STOP(while (step()) {}, c.why);
      EXPECT_NE(screen_text().find("Damaged binary file \"bad.bin\""), std::string::npos) << c.why;
    }
}

// Records appended one after another hold what next() reads, whether in
// one piece or in subrecords, small or larger than the read buffer.
TEST_F(RecFile, AppendedRecordsAreTheRecordsRead) {
  std::vector<double> big(400000, 0.25);
  // Three records and three more, then two appended below, make the eight whose numbers are
  // checked. Their sizes are 38, 0, 12, 20, 3, 8, 3,200,000 and 4 bytes.
  write_file("mixed.bin", gfortran_mixed + gfortran_subrecords);
  {
    RecWriter w("mixed.bin", RecWriter::Mode::append);
    w.put(std::span<const double>(big));
    w.put(int32_t{5});
    w.close();
  }
  std::vector<std::byte> read, appended;
  std::vector<int64_t> numbers;
  RecReader r("mixed.bin");
  while (r.next()) read.insert(read.end(), r.record().begin(), r.record().end());
  RecReader a("mixed.bin");
  a.start_digest();
  // The first loop took r to the end without a digest, so it goes back to record 1 to cover the
  // same records as a.
  r.rewind();
  r.start_digest();
  while (r.next()) {
  }
  while (a.append_next(appended)) numbers.push_back(a.record_number());
  EXPECT_TRUE(read == appended);
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(a.digest(), r.digest());
  // the records of 12 bytes in place, the others by next(): the same
  // records, numbers and digest
  std::vector<std::byte> inl;
  std::vector<int64_t> inline_numbers;
  RecReader b("mixed.bin");
  b.start_digest();
  for (;;) {
    // Null means that the next record was not taken in place; it is still there for next(), so
    // nothing is skipped or read twice.
    if (const std::byte* p = b.next_inline(12)) {
      inl.insert(inl.end(), p, p + 12);
      // The minus sign marks a record taken in place. Only record 3 has 12 bytes, hence the single
      // -3 in the expected numbers.
      inline_numbers.push_back(-b.record_number());
      // A record taken in place is reached through the pointer alone; record() does not show it.
      EXPECT_TRUE(b.record().empty());
    } else if (b.next()) {
      inl.insert(inl.end(), b.record().begin(), b.record().end());
      inline_numbers.push_back(b.record_number());
    } else {
      break;
    }
  }
  EXPECT_TRUE(read == inl);
  EXPECT_EQ(inline_numbers, (std::vector<int64_t>{1, 2, -3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(b.digest(), r.digest());
}

// Records put together by the caller while a digest is taken (records of
// 16 and 4 bytes after one of 20, so that they start inside a word of the
// digest): the file and the digest of putting them one by one, and the
// digest the reader takes of the same records.
TEST_F(RecFile, FramedRecordsDigestAsPutOneByOne) {
  const auto write = [](const std::string& name, bool framed) {
    RecWriter w(name);
    // Written before start_digest(), so it is not part of the digest; the reader below matches
    // this by starting its digest after its first next().
    w.put(3, 2.5, 1.0);
    w.start_digest();
    w.put(int32_t{9}, 0.5, 0.75);
    std::string recs;
    // Builds a record as it stands in the file: length, bytes, length. Such lengths are plain
    // positive numbers, so each record is in one piece.
    const auto frame = [&](const void* p, int32_t len) {
      recs.append(reinterpret_cast<const char*>(&len), 4);
      recs.append(static_cast<const char*>(p), static_cast<size_t>(len));
      recs.append(reinterpret_cast<const char*>(&len), 4);
    };
    for (int32_t k = 1; k <= 5; ++k) {
      const int32_t a = k, b = 10 * k;
      const double v = 0.125 * k;
      if (!framed) {
        w.put(a, b, v);
        if (k == 3) w.put(int32_t{-k});
        continue;
      }
      // Copied item by item to offsets 0, 4 and 8, the same 16 bytes that put(a, b, v) writes.
      char item[16];
      std::memcpy(item, &a, 4);
      std::memcpy(item + 4, &b, 4);
      std::memcpy(item + 8, &v, 8);
      frame(item, 16);
      if (k == 3) {
        const int32_t c = -k;
        frame(&c, 4);
      }
    }
    // The count has to be given along with the bytes: five records of 16 and one of 4. With the
    // two before and the one after, records() comes to 9 either way.
    if (framed) w.write_framed(recs.data(), recs.size(), 6);
    w.put(int32_t{7});
    EXPECT_EQ(w.records(), 9);
    const uint64_t d = w.digest();
    w.close();
    return d;
  };
  const uint64_t one = write("one.bin", false), framed = write("framed.bin", true);
  EXPECT_EQ(read_file("framed.bin"), read_file("one.bin"));
  EXPECT_EQ(framed, one);
  RecReader r("one.bin");
  ASSERT_TRUE(r.next());
  r.start_digest();
  while (r.next()) {
  }
  EXPECT_EQ(r.digest(), one);
}

// A file whose record 1 ends with the digest of the later records: its
// readers take the leading items of record 1 as before and find every
// change of a later record at the end of the file; a file written without
// the digest reads as sound.
TEST_F(RecFile, DigestAtTheEndOfTheFirstRecordFindsEveryDamage) {
  {
    RecWriter w("d.bin", RecWriter::Mode::whole);
    // The digest covers records that come later in the file, so its place in record 1 can only be
    // filled once they have been written.
    w.put_digested_first(2.5, int32_t{7});
    for (int32_t k = 1; k <= 4; ++k) w.put(k, k + 1, 0.25 * k);
    w.close();
  }
  const std::string good = read_file("d.bin");
  // record 1: 12 bytes of items, the tag and the digest
  ASSERT_EQ(good.substr(4 + 12, 8), "DIGEST64");
  const auto read = [](const std::string& b, bool& sound) {
    write_file("e.bin", b);
    RecReader r("e.bin");
    EXPECT_TRUE(r.next());
    // Asked while record 1 is current and before its items are read. It takes the tag and digest
    // off the end, so 12 bytes are left whether or not the file has them.
    const bool trailer = r.take_digest_trailer();
    EXPECT_EQ(r.left(), 12u);
    EXPECT_EQ(r.get<double>(), 2.5);
    EXPECT_EQ(r.get<int32_t>(), 7);
    int n = 0;
    while (r.next()) ++n;
    // The verdict needs every later record to have been read, so it comes after the loop.
    sound = r.digest_sound();
    return trailer;
  };
  // Record 1 holds 12 + 8 + 8 = 28 bytes between its two lengths, so record 2 starts at byte 36.
  // Each later record takes 4 + 16 + 4 = 24 bytes.
  const size_t second = 4 + 28 + 4;  // record 2
  // All the changes leave the record lengths consistent, so reading runs to the end and only the
  // digest can tell. Offset second + 4 + 12 lies in the double, after two int32 items; 4 + 20 + 3
  // is the fourth byte of the digest, after the items and the tag.
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    bool sound;
  } cases[] = {
      {"as written", nullptr, true},
      {"a value bit flipped", [&](std::string& b) { b[second + 4 + 12] ^= 0x01; }, false},
      {"an index changed", [&](std::string& b) { b[second + 4] = 3; }, false},
      {"a record removed", [&](std::string& b) { b.erase(second + 24, 24); }, false},
      {"a record repeated", [&](std::string& b) { b.insert(second, b.substr(second, 24)); }, false},
      {"the digest changed", [&](std::string& b) { b[4 + 20 + 3] ^= 0x10; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = good;
    if (c.damage) c.damage(b);
    // Starts as the opposite of the expected answer, so a verdict that was never set cannot pass.
    bool sound = !c.sound;
    EXPECT_TRUE(read(b, sound));
    EXPECT_EQ(sound, c.sound);
  }
  // written without it: record 1 is as it stands, the file sound
  {
    RecWriter w("p.bin");
    w.put(2.5, int32_t{7});
    w.put(1, 2, 0.25);
    w.close();
  }
  bool sound = false;
  EXPECT_FALSE(read(read_file("p.bin"), sound));
  EXPECT_TRUE(sound);
}

TEST_F(RecFile, ReadingPastARecordStops) {
  write_file("short.bin", bytes({4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}));
  RecReader r("short.bin");
  ASSERT_TRUE(r.next());
  EXPECT_STOP(r.get<double>(), "Record too short in binary file \"short.bin\"");
  clear_screen();
  RecReader r2("short.bin");
  ASSERT_TRUE(r2.next());
  // 2^62 items of 4 bytes are 2^64 bytes, which wraps to 0 in a 64-bit size. The stop shows that
  // the request is refused despite the wrap.
  EXPECT_STOP(r2.get_vec<int32_t>(size_t{1} << 62), "record 1 holds 4 bytes");
}

TEST_F(RecFile, OpenAndWriteFailuresStop) {
  EXPECT_STOP(RecReader("missing.bin"), "Binary file \"missing.bin\" cannot be opened for reading");
  clear_screen();
  std::filesystem::create_directory("adir");
  // On Linux a directory can be opened for reading and fails only when read, so a successful open
  // alone does not show a usable file.
  EXPECT_STOP(RecReader("adir"), "Binary file \"adir\" cannot be opened for reading");
  clear_screen();
  // Replace mode leaves the old file alone until the first record, but a path that cannot be
  // written stops already in the constructor.
  EXPECT_STOP(RecWriter("nodir/x.bin"), "Binary file \"nodir/x.bin\" cannot be opened for writing");
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  clear_screen();
  RecWriter w("/dev/full", RecWriter::Mode::append);
  // Every write to /dev/full fails for lack of space, yet this small record raises no stop: the
  // error comes out at close(), so a file is known to be complete only after that.
  w.put(1, 2.0);
  EXPECT_STOP(w.close(), "Error writing binary file \"/dev/full\"");
  // The writer counts as closed even though closing failed.
  EXPECT_FALSE(w.is_open());
}

}  // namespace
}  // namespace tvn
