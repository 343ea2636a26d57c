// Message buffer, log file, stops, timing lines and the fixed reports.
#include <cstdlib>
#include <regex>

#include <unistd.h>

#include "common/errorlines.h"
#include "common/model.h"
#include "common/options.h"
#include "common/version_stamp.h"
#include "support/tvn_test.h"

namespace tvn {
// Declared here so that VersionDateText can call it directly.
void make_version_date();
}

using namespace tvn;

namespace {

class Messages : public test::TvnTest {};

// A newline at the very end adds no empty element, so the sizes checked below count written lines;
// blank lines in between are kept.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) v.push_back(l);
  return v;
}

// The message lines are numbered from 1, and all of them are looked at, not just those a test has
// filled.
bool buffer_blank() {
  for (int k = 1; k <= errorlines_t::nlines; ++k)
    if (!errorlines.errl(k).empty()) return false;
  return true;
}

}  // namespace

TEST_F(Messages, SignsOfFirstAndLastChooseScreenAndLog) {
  struct Case {
    int first, last;
    bool screen, log;
  } cases[] = {{1, 2, true, true}, {1, -2, true, false}, {-1, 2, false, true}, {3, 2, false, false}};
  for (const auto& c : cases) {
    clear_screen();
    // Removed on each turn, or the check that this call creates the log would pass on the file of
    // the turn before.
    std::filesystem::remove("TAVRIN.log");
    errl(1, ff("first line   "));
    errl(2, ff("second"));
    errl(3, ff("third"));
    write_errlines(c.first, c.last, false);
    SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.last));
    EXPECT_TRUE(std::filesystem::exists("TAVRIN.log"));  // created even when nothing goes in
    const std::string scr = screen_text(), log = log_text();
    // The text was stored without a leading blank; the search includes the one that writing puts
    // in front.
    EXPECT_EQ(scr.find(" first line") != std::string::npos, c.screen);
    EXPECT_EQ(log.find(" first line") != std::string::npos, c.log);
    if (c.screen) {
      EXPECT_EQ(scr, " first line\n second\n");  // trailing blanks cut
    }
    if (c.log) {
      const auto l = lines_of(log);
      ASSERT_EQ(l.size(), 2u);
      EXPECT_EQ(l[0].size(), 120u);  // full width in the log
      EXPECT_EQ(l[0], padto(" first line", 120));
    }
    // The third line was in none of the ranges, yet it must be gone too: writing clears the whole
    // buffer, not just the lines written.
    EXPECT_TRUE(buffer_blank());
    // The log was closed before the call and must be closed again after it.
    EXPECT_FALSE(unit_isopen(log_unit));
  }
}

TEST_F(Messages, UntouchedLinesPrintBlank) {
  errl(3, ff("third"));
  write_errlines(1, 3, false);
  EXPECT_EQ(screen_text(), "\n\n third\n");
}

// With the log closed, the stop opens it and puts a date line first, so two messages make four
// lines: date, both messages and the stop line. The negative first keeps the messages off the
// screen.
TEST_F(Messages, StopWithClosedLogStampsTheLogAndExitsWithStatusOne) {
  errl(1, ff("Fatal one"));
  errl(2, ff("Fatal two"));
  EXPECT_STOP(write_errlines(-1, 2, true), "Programmed (error) stop for \"TAVRIN\" encountered");
  EXPECT_EQ(screen_text().find("Fatal"), std::string::npos);
  const auto l = lines_of(log_text());
  ASSERT_EQ(l.size(), 4u);
  // Day and hour are padded with a blank, so their first character may be a blank or a digit.
  EXPECT_TRUE(std::regex_match(l[0], std::regex(R"( Date [ 0-9]\d-\d\d-\d{4}  Time [ 0-9]\d:\d\d:\d\d)")))
      << l[0];
  EXPECT_EQ(rtrim(l[1]), " Fatal one");
  EXPECT_EQ(rtrim(l[3]), " Programmed (error) stop for \"TAVRIN\" encountered");
}

TEST_F(Messages, StopWithOpenLogAddsNoDateLine) {
  // The log is already open when the stop comes, so no date line is put before the message.
  open_tvnlog(-log_unit);
  errl(1, ff("Fatal"));
  EXPECT_STOP(write_errlines(1, 1, true), "Fatal");
  const auto l = lines_of(log_text());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(rtrim(l[0]), " Fatal");
}

TEST_F(Messages, NormalEndWritesTimesMachineAndFinishLines) {
  // Set by the test so that the machine lines do not depend on where it runs.
  setenv("HOSTNAME", "breeder01", 1);
  start_clocks();
  options.estimate = false;
  try {
    tavrindone();
    // Reached only when tavrindone returns; it has to end by throwing tavrin_exit, here with
    // status 0.
    FAIL() << "tavrindone returned";
  } catch (const tavrin_exit& e) {
    EXPECT_EQ(e.status, 0);
  }
  const auto l = lines_of(log_text());
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0].substr(0, 6), " Date ");
  // Each time is right-aligned in 12 columns. The pattern wants eleven blanks and one digit, so it
  // holds for times below 10 seconds, which is why the clocks are started just before.
  EXPECT_TRUE(std::regex_match(l[1], std::regex(R"( Total time used \(secs\): CPU = {11}\d  System = {11}\d)")))
      << l[1];
  EXPECT_EQ(l[2], " Machine used = \"breeder01\"");
  EXPECT_EQ(l[3], " \"TAVRIN\" has finished !");
  EXPECT_EQ(l[4], "");
  EXPECT_EQ(rtrim(l[5]), " Machine used = \"breeder01\"");  // again, through the buffer
  const auto s = lines_of(screen_text());
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[1], " Machine used = \"breeder01\"");
  // The screen line carries the date with slashes, while the same line in the log has none.
  EXPECT_TRUE(std::regex_match(s[2], std::regex(R"( "TAVRIN" has finished !  \d\d/\d\d/\d{4})"))) << s[2];
  EXPECT_FALSE(std::filesystem::exists("Iterates"));
}

TEST_F(Messages, SilentEndShowsNothingAndEstimationRunsStampIterates) {
  // With both variables unset the name has to come from the system, so it is compared with what
  // gethostname gives.
  unsetenv("HOSTNAME");
  unsetenv("HOST");
  start_clocks();
  options.silent = true;
  options.estimate = true;
  EXPECT_THROW(tavrindone(), tavrin_exit);
  EXPECT_EQ(screen_text(), "");
  const std::string log = log_text();
  char sys[256] = {};
  // One byte less than the buffer is offered, so the zero at its end stays even for a name that
  // fills it.
  ASSERT_EQ(gethostname(sys, sizeof sys - 1), 0);
  EXPECT_NE(log.find("Machine used = \"" + std::string(sys) + "\""), std::string::npos) << log;
  EXPECT_EQ(lines_of(log).size(), 5u);  // no second machine line
  EXPECT_NE(test::read_file("Iterates").find("Total time used (secs): CPU ="), std::string::npos);
}

// The version is held as year, month, day and printed the other way round with leading zeros:
// {2023, 11, 3} becomes "03-11-2023".
TEST_F(Messages, VersionDateText) {
  struct Case {
    std::array<int, 3> v;
    const char* text;
  } cases[] = {{{2023, 11, 3}, "03-11-2023"}, {{2026, 3, 15}, "15-03-2026"}, {{1999, 12, 31}, "31-12-1999"}};
  for (const auto& c : cases) {
    version_stamp.version = c.v;
    make_version_date();
    EXPECT_EQ(version_stamp.date, c.text);
  }
}

// The message is cut to 46 characters and followed by a blank, and the label takes the next 8
// columns, which makes 55; two values of 16 columns bring the line to 87.
TEST_F(Messages, TimingLineLayout) {
  start_clocks();
  errorlines.errmsg = "Begin: a text that is much longer than forty-six characters in all";
  timing(false);
  const auto s = lines_of(screen_text());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].substr(0, 47), "Begin: a text that is much longer than forty-s ");
  EXPECT_EQ(s[0].substr(47, 8), "sys-time");
  EXPECT_EQ(s[0].size(), 55u + 32u);  // two values of 16 columns from column 56
  EXPECT_EQ(log_text(), "");          // not echoed
  // The message is used up by the call, so it cannot turn up again on a later timing line.
  EXPECT_TRUE(errorlines.errmsg.empty());
}

// Three calls leave two lines, as mode 0 prints nothing. The third argument is the length of the
// text, 11 for "Start order" and 5 for "Log L". Mode 2 adds the time used since the call before,
// 0.0 here because the calls follow at once.
TEST_F(Messages, TimeLinesModesOneAndTwo) {
  start_clocks();
  tvntimes(1, 0, 11, "Start order");
  tvntimes(0, 0, 0, "");
  tvntimes(2, 0, 5, "Log L");
  const auto s = lines_of(screen_text());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].substr(0, 21), " ***Time: Start order");
  EXPECT_EQ(s[0].size(), 35u + 15u);
  EXPECT_EQ(s[1].substr(0, 15), " ***Time: Log L");
  EXPECT_EQ(s[1].substr(59, 16), " Used since last");
  EXPECT_EQ(s[1].substr(75), "         0.0         0.0");
}

TEST_F(Messages, AllocationFailureReport) {
  // 100000 times 100000 is 10^10 elements. At 8 bytes each that is 80000000000 bytes, or 74.5 when
  // divided by 2^30. The number of dimensions passed is 2, so the third entry is not listed.
  errorlines.m1 = {100000, 100000, 0};
  EXPECT_STOP(tvn_noalloc(12, "zhz", 3, 2, errorlines.m1.data()), " Does your computer have enough RAM ??");
  const auto s = lines_of(screen_text());
  ASSERT_EQ(s.size(), 10u);
  // the array, its size in elements and bytes, and the memory of the machine
  EXPECT_EQ(s[0], " Allocation failure: not enough memory for \"zhz\"");
  EXPECT_EQ(s[1], "   ... size required        :  10000000000. elements       74.5GB (R*8)");
  EXPECT_EQ(s[2], "   ... bytes requested                             =         80000000000");
  // The two memory figures differ between machines, so only the labels in the first 52 columns are
  // compared.
  EXPECT_EQ(s[3].substr(0, 52), "   ... memory of this machine (bytes)              =");
  EXPECT_EQ(s[4].substr(0, 52), "   ... memory available now (bytes)                =");
  EXPECT_EQ(s[5], "   ... individual dimensions:      100000");
  EXPECT_EQ(s[6], "   ... individual dimensions:      100000");
  EXPECT_EQ(s[7], " Error code is:                        12");
  // The error code picks the hint: 12 asked about RAM above, 151 asks about an earlier allocation
  // and 179 about the size.
  for (auto [code, hint] : {std::pair{151, " Has this array been allocated before? "},
                            std::pair{179, " Array size may exceed addressable menory? "}}) {
    clear_screen();
    int32_t n = 10;
    EXPECT_STOP(tvn_noalloc(code, "x", 1, 1, &n), rtrim(hint));
    EXPECT_EQ(lines_of(screen_text()).size(), 8u);  // one dimension: the hint is line 7
  }
}

// Sizes beyond 32 bits are reported as they are, in the announcement and
// in the failure (3e9 rows of an array of 2 columns).
TEST_F(Messages, AllocationReportsGiveSizesBeyond32Bits) {
  options.details = true;
  // The function passed in throws std::bad_alloc, so no memory is really asked for, and
  // alloc_reported must turn the exception into the failure report and the stop. The sizes are
  // 6000000000 elements, 48000000000 bytes and, divided by 2^30, 44.7. With details on, the
  // announcement fills the first three lines.
  EXPECT_STOP(alloc_reported("wide", int64_t{3000000000}, 2, [] { throw std::bad_alloc(); }),
              " Does your computer have enough RAM ??");
  const auto s = lines_of(screen_text());
  ASSERT_GE(s.size(), 9u);
  EXPECT_EQ(s[1], "   ... size required             :   6000000000. elements");
  EXPECT_EQ(s[2], "   ... individual dimensions     :  3000000000           2");
  EXPECT_EQ(s[3], " Allocation failure: not enough memory for \"wide\"");
  EXPECT_EQ(s[4], "   ... size required        :   6000000000. elements       44.7GB (R*8)");
  EXPECT_EQ(s[5], "   ... bytes requested                             =         48000000000");
  EXPECT_EQ(s[8], "   ... individual dimensions:  3000000000");
}

TEST_F(Messages, AllocationAnnouncementAndSuccess) {
  int32_t d[2] = {10000, 10000};
  tvn_tryalloc("xspars", 6, 2, d);
  EXPECT_EQ(screen_text(),
            " Will try to allocate large array: \"xspars\" next\n"
            "   ... size required             :    100000000. elements\n"
            "   ... individual dimensions     :       10000       10000\n");
  clear_screen();
  // Code 0 means the allocation worked; that is reported only once details is switched on below.
  tvn_noalloc(0, "xspars", 6, 2, d);
  EXPECT_EQ(screen_text(), "");
  options.details = true;
  tvn_noalloc(0, "xspars", 6, 2, d);
  EXPECT_EQ(screen_text(), " Success - allocated array  : \"xspars\"\n");
}

// This report is no stop: i4limit comes back to its caller and leaves the log closed. The size
// asked for, 3000000000, is above the limit of 2147483647 and must be printed in full.
TEST_F(Messages, FourByteLimitReportReturns) {
  i4limit(0, 3000000000LL);
  const auto s = lines_of(screen_text());
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[1], " ... maximum feasible is 2^31 - 1          =  2147483647");
  EXPECT_NE(s[2].find("3000000000"), std::string::npos);
  EXPECT_EQ(s[3], "");
  EXPECT_FALSE(unit_isopen(log_unit));
}

// The last argument decides what follows the message: true reports the switch to another scheme
// and returns, false stops. The error code is right-aligned in 5 columns, so -4 shows with three
// blanks before it.
TEST_F(Messages, LapackReports) {
  // the fall-back is the caller's: the report changes no option
  lapack_rank(7, 6, "GGSFCT", 6, "DPOTRF", true);
  EXPECT_TRUE(options.supernode);
  auto s = lines_of(screen_text());
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], "\"GGSFCT\": Routine DPOTRF returned error code    7");
  EXPECT_EQ(s[2], " ... switching to scheme avoiding use of \"DPOTRF\"");
  clear_screen();
  EXPECT_STOP(lapack_rank(-4, 6, "INVERT", 6, "DPOTRI", false), "returned error code   -4");
}

TEST_F(Messages, NotYetAndCaution) {
  EXPECT_STOP(tvn_notyet(), "*** TAVRIN is work in progress !");
  EXPECT_NE(log_text().find("fully tested or has not been implemented."), std::string::npos);
  clear_screen();
  // The stop above has written to the log, so it is removed to show that the caution does not
  // create one.
  std::filesystem::remove("TAVRIN.log");
  tvn_caution();  // batch run: no pause
  EXPECT_EQ(lines_of(screen_text()).size(), 4u);
  EXPECT_FALSE(std::filesystem::exists("TAVRIN.log"));
}

TEST_F(Messages, CodeNotFoundListsCodesOnlyUpToFifty) {
  model.fixed.alloc(2, 1);
  model.fixed(2, 1) = "herd";
  std::vector<int32_t> codes(51);
  // The codes are 10, 20 up to 510, so 77 is not among them. The first 50 end at 500, the upper
  // end of the range printed below.
  for (int k = 0; k < 51; ++k) codes[k] = 10 * (k + 1);
  options.details = true;
  EXPECT_STOP(not_found(77, 2, 1, 2, 50, codes.data()), "Could not find code for fixed effect \"herd\"");
  auto s = lines_of(screen_text());
  // All 50 codes stand on one line, 12 columns each.
  EXPECT_EQ(s[0].size(), 50u * 12u);
  EXPECT_EQ(s[5], "       Range of codes    =          10         500");
  clear_screen();
  // One code more and the list is left out, which makes the report six lines.
  EXPECT_STOP(not_found(77, 2, 1, 2, 51, codes.data()), "Code in data file =          77");
  EXPECT_EQ(lines_of(screen_text()).size(), 6u);
}

TEST_F(Messages, PauseWaitsForOneLineAndGoesOnAtEndOfInput) {
  // Without this the pause would not wait for input, as in a batch run.
  options.batchrun = false;
  std::istringstream in("typed\nrest\n");
  auto* old = std::cin.rdbuf(in.rdbuf());
  programmed_pause();
  std::string left;
  std::getline(std::cin, left);
  EXPECT_EQ(left, "rest");  // the pause took exactly one line
  programmed_pause();       // end of input: goes on as if ENTER was pressed
  programmed_pause();
  // The old buffer has to go back before in is destroyed at the end of the test, or std::cin would
  // point to a dead object.
  std::cin.rdbuf(old);
  std::cin.clear();
  EXPECT_EQ(screen_text(),
            " *** Programmed \"pause\" *** (ENTER to continue)\n"
            " *** Programmed \"pause\" *** (ENTER to continue)\n"
            " *** Programmed \"pause\" *** (ENTER to continue)\n");
}

// With both details and pexil on and no batch run, writing a message is followed by a pause. The
// single empty line in the input stands for the ENTER it waits for.
TEST_F(Messages, DetailsWithDeveloperSwitchPausesAfterEveryMessage) {
  options.batchrun = false;
  options.details = options.pexil = true;
  std::istringstream in("\n");
  auto* old = std::cin.rdbuf(in.rdbuf());
  errl(1, ff("note"));
  write_errlines(1, 1, false);
  std::cin.rdbuf(old);
  EXPECT_EQ(screen_text(), " note\n *** Programmed \"pause\" *** (ENTER to continue)\n");
}
