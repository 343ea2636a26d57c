/*
 * Carries text from a numbered line buffer to the screen and the log, and ends the run by throwing
 * tavrin_exit once the open files are closed. A caller fills lines with errl and then calls
 * write_errlines, which opens the log if need be, writes, closes the log and blanks the buffer for
 * the next message. While a thread holds its messages, the same calls store copies instead, and
 * write_held replays them later through the same path. The clocks share the state in `times`:
 * start_clocks has to run before the elapsed times mean anything, and tavrindone turns the stored
 * start readings into totals. The allocation reports build on the same buffer and add what is
 * known of the limits and the free memory.
 */
#include "common/messages.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <iostream>
#include <unistd.h>

#include <unistd.h>

#include "common/errorlines.h"
#include "common/filenames.h"
#include "common/memlimit.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/runend.h"
#include "common/times.h"
#include "common/units.h"
#include "common/worklock.h"

namespace tvn {

namespace {

// Works on the buffer errbuf() picks, so a thread that holds its messages leaves the shared lines
// alone.
void blank_buffer() {
  for (auto& l : errbuf().lines) l.clear();
}

// Where this thread's messages are kept; null means they are written at once. Being thread_local,
// one thread can hold while another writes.
thread_local held_messages* held = nullptr;
thread_local errorlines_t own_lines;

// Writes a line on the log when it is open; a log that could not be opened
// leaves the messages on the screen only.
void log_line(const std::string& s) {
  if (unit_isopen(log_unit)) unit(log_unit) << s << '\n';
}

// Local time split into fields; zone is the offset from UTC in minutes, east positive.
struct calendar {
  int year, month, day, zone, hour, minute, second, ms;
};

// localtime_r fills a tm of the caller's own, so threads do not share a result as they would with
// localtime. Years count from 1900 and months from 0 in tm, hence the additions; an offset of 3600
// seconds gives zone 60.
calendar now_local() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, static_cast<int>(t.tm_gmtoff / 60),
          t.tm_hour,        t.tm_min,     t.tm_sec,  static_cast<int>(ts.tv_nsec / 1000000)};
}

// With fill '0' the value 7 gives "07", with any other fill " 7".
std::string two(int v, char fill) {
  char b[8];
  std::snprintf(b, sizeof b, fill == '0' ? "%02d" : "%2d", v);
  return b;
}

}  // namespace

// ---------------------------------------------------------------- messages

namespace {

// Opens the log for an entry when it is not open; 0, or the error number
// when it cannot be opened (the log is then not tried again in this run).
int open_log_channel() {
  // Minus 1 means "no log, nothing to report", against a positive error number for a fresh
  // failure. Callers test for err > 0, so a log that cannot be opened is reported when it first
  // fails and not again for every later message.
  if (log_broken() || options.listing) return -1;  // a listing run writes no log
  if (unit_isopen(log_unit)) return 0;
  const int err = unit_try_open(log_unit, filenames.errlogfile, true);
  if (err != 0) set_log_broken();
  return err;
}

void log_open_failure(int err) {
  if (err <= 0) return;
  screen() << ff("File \"", filenames.errlogfile, "\" cannot be opened for writing") << '\n'
           << "   -> " << std::strerror(err) << '\n';
}

}  // namespace

// The sign of u chooses the time stamp: a positive unit gets one, even if it was open already, and
// a negative one is just opened.
void open_tvnlog(int u) {
  const int c = std::abs(u);
  const int err = c == log_unit ? open_log_channel() : (unit_isopen(c) ? 0 : unit_try_open(c, filenames.errlogfile, true));
  if (err > 0) {
    // the first file a run writes after its lock: one that cannot be
    // written stops the run
    log_open_failure(err);
    stoptavrin();
  }
  // Here err can only be -1: the run goes on without a log, and there is nothing to stamp.
  if (err != 0) return;
  if (u > 0) time_stamp(c);
}

void time_stamp(int u) {
  // Day and hour are filled with a blank, the other parts with zeros, so the line keeps its width:
  // nine hours, seven minutes and two seconds give " 9:07:02".
  const calendar c = now_local();
  char y[8];
  std::snprintf(y, sizeof y, "%04d", c.year);
  std::string s = " Date " + two(c.day, ' ') + "-" + two(c.month, '0') + "-" + y + "  Time " +
                  two(c.hour, ' ') + ":" + two(c.minute, '0') + ":" + two(c.second, '0');
  if (unit_isopen(u)) unit(u) << s << '\n';
}

// Filling and writing must agree on the buffer, so errl reaches it through this function and not
// through errorlines.
errorlines_t& errbuf() { return held ? own_lines : errorlines; }

// The pointer is kept, not the object: h must live until the thread calls this again with another
// value. The thread's lines are blanked so that nothing left from an earlier hold shows up in the
// first new message.
void hold_messages(held_messages* h) {
  held = h;
  if (h)
    for (auto& l : own_lines.lines) l.clear();
}

// Call it from a thread that is not holding: the lines go into the shared buffer, while
// write_errlines would read the thread's own buffer if it were.
void write_held(held_messages& h) {
  std::vector<held_messages::call> calls;
  // The calls are taken out first, so h is empty even when a held stop throws from the loop. Calls
  // that follow that stop are dropped with the local vector.
  calls.swap(h.calls);
  for (auto& c : calls) {
    if (c.bare) stoptavrin();
    const int a = std::abs(c.first);
    // Lines go back to the numbers they had: with first = -2 and two lines stored, they land in 2
    // and 3, where write_errlines looks for them.
    for (size_t i = 0; i < c.lines.size(); ++i) errorlines.errl(a + static_cast<int>(i)) = std::move(c.lines[i]);
    write_errlines(c.first, c.last, c.stop);
  }
}

void write_errlines(int first, int last, bool stop) {
  if (stop && !held && stop_signalled()) await_signal_stop();  // the signal's stop ends the run
  if (held) {
    held_messages::call c{first, last, stop, false, {}};
    // Copies are needed because the thread's buffer is blanked below and filled again by its next
    // message. The signs of first and last stay in the record, so the replay picks the same
    // targets.
    for (int k = std::abs(first); k <= std::abs(last); ++k) c.lines.push_back(own_lines.errl(k));
    held->calls.push_back(std::move(c));
    blank_buffer();
    // Unwinds this thread's part alone; no file is closed and the run's end is left to write_held.
    if (stop) throw held_stop{};
    return;
  }
  int err = 0;
  if (!unit_isopen(log_unit)) {
    err = open_log_channel();
    // A stamp is added just where this call opened the log itself for a stop; ordinary messages go
    // in without one.
    if (err == 0 && stop) time_stamp(log_unit);
  }
  const int a = std::abs(first), b = std::abs(last);
  for (int k = a; k <= b; ++k) {
    // The screen gets the line without trailing blanks, the log gets it padded to the full width.
    // A call with (1, -1) shows it on the screen only, (-1, 1) in the log only.
    const std::string& l = errorlines.errl(k);
    if (first > 0) screen() << rtrim(l) << '\n';
    if (last > 0) log_line(padto(l, errorlines_t::width));
  }
  screen().flush();
  // Reported after the message itself, so the text is on the screen before the run ends. A fresh
  // failure to open the log stops the run even for a plain message; with stop set, the call below
  // does that.
  if (err > 0) {
    log_open_failure(err);
    if (!stop) stoptavrin();
  }
  if (stop) stoptavrin();
  if (options.details && options.pexil) programmed_pause();
  // Closed after every message that does not stop, also when the caller had opened it. Code that
  // writes several log lines in a row must therefore use log_line or unit, not this function.
  unit_close(log_unit);
  blank_buffer();
}

void programmed_pause() {
  if (options.batchrun) return;
  screen() << ff("*** Programmed \"pause\" *** (ENTER to continue)") << std::endl;
  std::string line;
  std::getline(std::cin, line);  // end of input goes on as if ENTER was pressed
  if (!std::cin) std::cin.clear();
}

void stoptavrin() {
  if (!held && stop_signalled()) await_signal_stop();
  if (held) {
    // Recorded as a bare call, so the replay goes straight to stoptavrin without writing lines.
    held->calls.push_back({0, 0, true, true, {}});
    throw held_stop{};
  }
  const std::string l = ff("Programmed (error) stop for \"TAVRIN\" encountered");
  const int err = unit_isopen(log_unit) ? 0 : open_log_channel();
  // The stop line has to reach the log before unit_close_all; without an open log this does
  // nothing and the screen line below still appears.
  log_line(padto(l, errorlines_t::width));
  log_open_failure(err);
  screen() << rtrim(l) << '\n';
  screen().flush();
  std::cerr << " Exit TAVRIN" << std::endl;
  unit_close_all();
  blank_buffer();
  throw tavrin_exit{1};
}

void stop_tag(std::string_view tag) {
  errl(1, ff(tag));
  write_errlines(1, 1, true);
  // write_errlines has already thrown, either tavrin_exit or held_stop. The statement keeps the
  // [[noreturn]] promise, which write_errlines itself does not make.
  throw tavrin_exit{1};  // not reached
}

std::string machine_name(const char* hostname, const char* host, const char* system) {
  auto given = [](const char* s) -> std::string {
    if (!s) return "";
    // Cut first and trimmed afterwards, so a cut that ends in blanks leaves none behind.
    const std::string r = rtrim(std::string(s).substr(0, 100));
    return r.find_first_not_of(' ') == std::string::npos ? "" : r;
  };
  // The length is tested on the raw value, trailing blanks included: 101 characters move on to
  // HOST, 100 are still taken.
  std::string name = hostname && std::strlen(hostname) <= 100 ? given(hostname) : "";
  if (name.empty()) name = given(host);
  if (name.empty()) name = given(system);
  return name.empty() ? "Host name could not be determined" : name;
}

void which_host(int u) {
  // An interactive shell does not export HOSTNAME: then ask the system.
  char sys[256] = {};
  // One byte less than the array is offered, so the last stays zero and the name is terminated
  // even if the system cuts it.
  const bool known = gethostname(sys, sizeof sys - 1) == 0;
  const std::string host =
      machine_name(std::getenv("HOSTNAME"), std::getenv("HOST"), known ? sys : nullptr);
  const std::string line = ff("Machine used = ", "\"", host, "\"");
  // Unit 0 goes through write_errlines, which also closes the log; another unit is written
  // directly and stays open, as tavrindone needs between its log lines.
  if (u == 0) {
    errl(1, line);
    write_errlines(1, 1, false);
  } else if (unit_isopen(u)) {
    unit(u) << line << '\n';
  }
}

void note_unconverged(const std::string& what) {
  // The first cause is kept; later ones leave the text as it is and the flag set.
  if (!runend.unconverged) runend.what = what;
  runend.unconverged = true;
}

void tavrindone() {
  // files still open are closed first: a failure ends the run as a stop
  unit_close_all(true);
  if (runend.unconverged) {
    errl(1, ff("WARNING: results written, but " + runend.what + " did not converge: exit status 2"));
    write_errlines(1, 1, false);
  }
  // Mode 0 prints nothing but brings times.prev and times.iprev up to now, the end readings of the
  // totals.
  tvntimes(0, 0, 0, "");
  // tt00 held the start readings and now becomes the elapsed time: [1] in CPU seconds, [2] in
  // wall-clock seconds. With 2500000 counts since the start and a rate of 1000000, [2] is 2.5, and
  // the cast below prints 2.
  times.tt00[1] = times.prev - times.tt00[1];
  times.tt00[2] = (static_cast<double>(times.iprev) - times.tt00[2]) / static_cast<double>(times.rate);
  const std::string tl = " Total time used (secs): CPU =" +
                         fmt_i(static_cast<int64_t>(times.tt00[1]), 12) + "  System =" +
                         fmt_i(static_cast<int64_t>(times.tt00[2]), 12);
  const std::string fin = ff("\"TAVRIN\" has finished !");
  // Opens the log again, since write_errlines may have closed it, and puts a time stamp before the
  // closing lines.
  open_tvnlog(log_unit);
  log_line(tl);
  which_host(log_unit);
  log_line(fin);
  log_line("");
  unit_close(log_unit);
  if (options.estimate && !options.listing) {
    TextOut it(filenames.iterates, true);
    it << tl << '\n';
    it.close();
  }
  if (!options.silent) {
    screen() << tl << '\n';
    which_host(0);
    // ddate holds year, month and day as eight digits without separators, so the day starts at
    // position 6 and the month at 4.
    const std::string& d = times.ddate;
    screen() << fin << "  " << d.substr(6, 2) << "/" << d.substr(4, 2) << "/" << d.substr(0, 4)
             << "\n\n\n";
  }
  screen().flush();
  unit_close_all(true);
  throw tavrin_exit{runend.unconverged ? 2 : 0};
}

// ------------------------------------------------------------------ timing

double cpu_seconds() {
  // CPU time of the whole process, summed over its threads: four busy threads add about four
  // seconds per second of wall clock.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The steady clock does not jump when the system time is set, so differences of two counts are
// never negative. Its zero is arbitrary; a single count means nothing.
int64_t clock_count() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void start_clocks() {
  times.rate = 1000000;  // clock_count() counts microseconds
  // The value -999 marks "no start yet" and makes the next call store the plain clock seconds in
  // wtim. These become the origin at the end, so later values of wtim count from here; the order
  // of these steps matters.
  times.wtim0 = -999;
  tvntimes(0, 0, 0, "");
  times.tvals0 = times.tvals;
  times.tt0[1] = times.tt00[1] = times.prev;
  times.tt0[2] = times.tt00[2] = static_cast<double>(times.iprev);
  times.itstrt = times.iprev;
  times.wtim0 = times.wtim;
}

// Mode 1 prints the CPU time, mode 2 also the times since the start and since the last call, and
// other modes print nothing. Mode 3 returns early and refreshes just the calendar and wtim,
// leaving the interval readings as they were.
void tvntimes(int mode, int u, int ntext, std::string_view text) {
  const calendar c = now_local();
  times.tvals = {0, c.year, c.month, c.day, c.zone, c.hour, c.minute, c.second, c.ms};
  char d[16];
  std::snprintf(d, sizeof d, "%04d%02d%02d", c.year, c.month, c.day);
  times.ddate = d;
  const double w = c.day * 86400.0 + c.hour * 3600.0 + c.minute * 60.0 + c.second + c.ms * 0.001;
  times.wtim = times.wtim0 == -999 ? w : w - times.wtim0;
  if (mode == 3) return;
  const int64_t cc = clock_count();
  const double t = cpu_seconds();
  std::string label = " ***Time: ";
  // The text is cut to ntext characters or its own length, whichever is less, so an ntext that is
  // too large does no harm.
  if (ntext > 0) label += rtrim(text.substr(0, std::min<size_t>(static_cast<size_t>(ntext), text.size())));
  // Padded to at least 35 columns to line up the figures; a longer label is kept whole.
  label = padto(label, std::max<size_t>(35, label.size()));
  const double rate = static_cast<double>(times.rate);
  if (mode == 1) {
    const std::string l = label + fmt_f(t, 15, 1);
    screen() << l << '\n';
    if (u >= 1 && unit_isopen(u)) unit(u) << l << fmt_f(times.wtim, 15, 1) << '\n';
  } else if (mode == 2) {
    const double dlast = static_cast<double>(cc - times.iprev) / rate;
    const double dstart = static_cast<double>(cc - times.itstrt) / rate;
    const std::string l = label + fmt_i(static_cast<int64_t>(t), 12) +
                          fmt_i(static_cast<int64_t>(dstart), 12) + " Used since last" +
                          fmt_f(t - times.prev, 12, 1) + fmt_f(dlast, 12, 1);
    screen() << l << '\n';
    if (u >= 1 && unit_isopen(u)) unit(u) << l << fmt_f(times.wtim, 12, 1) << '\n';
  }
  // Moved on after printing, so the next "since last" interval starts at this call.
  times.prev = t;
  times.iprev = cc;
}

void timing(bool echo) {
  const int64_t cc = clock_count();
  const double e = (static_cast<double>(cc) - times.tt0[2]) / static_cast<double>(times.rate);
  // Mode 3 is used so that this line does not shorten the interval the next mode 2 call reports.
  tvntimes(3, 0, 0, "");
  // The label comes from errorlines.errmsg, cut to 46 characters and padded to 47, which leaves at
  // least one blank before "sys-time". It is cleared at the end so that it does not label a later
  // line.
  std::string m = rtrim(errorlines.errmsg.substr(0, std::min<size_t>(46, errorlines.errmsg.size())));
  errl(1, padto(m, 47) + "sys-time" + fmt_f(e, 16, 1) + fmt_f(times.wtim, 16, 1));
  write_errlines(1, echo ? 1 : -1, false);
  errorlines.errmsg.clear();
}

// -------------------------------------------------------------- allocation

namespace {
double dims_product(int ndim, const int64_t* dims) {
  double p = 1;
  for (int k = 0; k < ndim; ++k) p *= static_cast<double>(dims[k]);
  return p;
}
// Right-aligned whole number with a closing point. In width 14 there is room for 13 digits; a
// longer number becomes 14 asterisks instead of a cut, wrong figure.
std::string whole_point(double v, int w) {
  char b[64];
  std::snprintf(b, sizeof b, "%.0f.", v);
  std::string s = b;
  return s.size() > static_cast<size_t>(w) ? std::string(static_cast<size_t>(w), '*')
                                           : std::string(static_cast<size_t>(w) - s.size(), ' ') + s;
}
std::string first_chars(std::string_view s, int n) {
  return std::string(s.substr(0, std::min<size_t>(s.size(), static_cast<size_t>(std::max(n, 0)))));
}
}  // namespace

int64_t machine_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 for a value it cannot give, which ends up as 0, "not known".
  return pages > 0 && size > 0 ? static_cast<int64_t>(pages) * size : 0;
}

int64_t available_memory() {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char line[256];
  // Stays 0 if no line matches, so a system without this entry also reports "not known".
  int64_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "MemAvailable: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

namespace {
// The run's memory limit where it is below the machine's memory (bytes 0:
// none applies, the machine's memory bounds the run).
memory_limit limit_below_machine() {
  memory_limit lim = least_memory_limit();
  // A limit at or above the machine's memory is dropped, since the memory runs out first.
  if (!(lim.bytes > 0 && lim.bytes < machine_memory())) lim = {};
  return lim;
}

// On entry k is the last line filled, on return the last one added, ready to serve as the end for
// write_errlines. It adds three lines, or four under a limit; from k = 1 it ends at 4 or 5.
void memory_lines(int& k, int64_t bytes) {
  // Tested first, because INT64_MAX would also pass as an ordinary byte count below.
  if (bytes == INT64_MAX) errl(++k, "   ... bytes requested: more than 64 bits can count");
  else if (bytes >= 0) errl(++k, padto("   ... bytes requested", 51) + "=" + fmt_i(bytes, 20));
  else errl(++k, "   ... bytes requested: not known");
  const memory_limit lim = limit_below_machine();
  if (lim.bytes > 0) {
    errl(++k, padto("   ... memory limit of this run (bytes)", 51) + "=" + fmt_i(lim.bytes, 20));
    errl(++k, "   ... the limit that applies: " + lim.what);
  } else {
    errl(++k, padto("   ... memory of this machine (bytes)", 51) + "=" + fmt_i(machine_memory(), 20));
  }
  errl(++k, padto("   ... memory available now (bytes)", 51) + "=" + fmt_i(available_memory(), 20));
}
}  // namespace

void alloc_failure(std::string_view what, int64_t bytes) {
  int k = 1;
  errl(1, ff("Allocation failure: not enough memory for \"", std::string(what), "\""));
  memory_lines(k, bytes);
  write_errlines(1, k, true);
  throw tavrin_exit{1};  // not reached
}

namespace {
// The stop before an allocation of bytes for `what` beyond have (0: not
// known, no stop); lack ends the first line.
void memory_beyond(std::string_view what, int64_t bytes, int64_t have, std::string_view lack) {
  // A request equal to `have` still passes. A negative size or INT64_MAX stops the run even when
  // `have` is not known.
  if (bytes >= 0 && bytes != INT64_MAX && (have <= 0 || bytes <= have)) return;
  int k = 1;
  errl(1, ff(std::string(what), ": more memory needed than ", std::string(lack)));
  memory_lines(k, bytes);
  write_errlines(1, k, true);
  throw tavrin_exit{1};  // not reached
}
}  // namespace

void check_memory(std::string_view what, int64_t bytes) {
  // The tighter of the two bounds decides, and the wording of the stop follows it.
  const memory_limit lim = limit_below_machine();
  if (lim.bytes > 0) memory_beyond(what, bytes, lim.bytes, "the run's memory limit allows");
  else memory_beyond(what, bytes, machine_memory(), "this machine has");
}

void check_available_memory(std::string_view what, int64_t bytes) {
  memory_beyond(what, bytes, available_memory(), "is available now");
}

namespace {
// the dimensions of a report, widened
std::vector<int64_t> wide(int ndim, const int32_t* dims) { return {dims, dims + std::max(ndim, 0)}; }
}  // namespace

void tvn_tryalloc(std::string_view name, int lname, int ndim, const int32_t* dims) {
  // The int64_t pointer selects the other overload, so this does not call itself. The widened
  // vector is a temporary that lives until the call is over.
  tvn_tryalloc(name, lname, ndim, wide(ndim, dims).data());
}

void tvn_noalloc(int istat, std::string_view name, int lname, int ndim, const int32_t* dims) {
  tvn_noalloc(istat, name, lname, ndim, wide(ndim, dims).data());
}

void tvn_tryalloc(std::string_view name, int lname, int ndim, const int64_t* dims) {
  errl(1, " Will try to allocate large array: \"" + first_chars(name, lname) + "\" next");
  errl(2, "   ... size required             :" + whole_point(dims_product(ndim, dims), 14) +
              " elements");
  int last = 2;
  // With one dimension the size line already says it all, so the third line is left out.
  if (ndim >= 2) {
    std::string l = "   ... individual dimensions     :";
    for (int k = 0; k < ndim; ++k) l += fmt_i(dims[k], 12);
    errl(3, l);
    last = 3;
  }
  write_errlines(1, last, false);
}

void tvn_noalloc(int istat, std::string_view name, int lname, int ndim, const int64_t* dims) {
  if (istat == 0) {
    if (options.details) {
      errl(1, " Success - allocated array  : \"" + first_chars(name, lname) + "\"");
      write_errlines(1, 1, false);
    }
    return;
  }
  // the report of every allocation failure: the array, its size, the memory
  const double size = dims_product(ndim, dims);
  errl(1, ff("Allocation failure: not enough memory for \"", first_chars(name, lname), "\""));
  // Elements of 8 bytes in units of 2^30 bytes: size times 2^-27, so 134217728 elements show as
  // 1.0GB.
  errl(2, "   ... size required        :" + whole_point(size, 14) + " elements " +
              fmt_f(size * std::ldexp(1.0, -27), 10, 1) + "GB (R*8)");
  int k = 2;
  // The guard comes before the cast, since converting a double beyond the range of int64_t is
  // undefined; 9.2e18 lies just below 2^63.
  memory_lines(k, size * 8 < 9.2e18 ? static_cast<int64_t>(size * 8) : INT64_MAX);
  ++k;
  if (ndim >= 2)
    for (int d = 0; d < ndim; ++d) errl(k++, "   ... individual dimensions:" + fmt_i(dims[d], 12));
  errl(k++, " Error code is:              " + fmt_i(istat, 12));
  // alloc_reported passes 1 for any failure, so its reports end with the last of these questions.
  errl(k, istat == 151   ? " Has this array been allocated before? "
          : istat == 179 ? " Array size may exceed addressable menory? "
                         : " Does your computer have enough RAM ??");
  write_errlines(1, k, true);
}

// Reports and returns: what happens after the limit is exceeded is left to the caller.
void i4limit(int32_t nrows, int64_t nreq) {
  if (!unit_isopen(log_unit)) open_tvnlog(-log_unit);
  errl(1, ff("Allocate vector: INTEGER*4 adressing limit exceeded"));
  errl(2, ff("... maximum feasible is 2^31 - 1          =", numbers.ibig));
  errl(3, ff("... no. required                          =", nreq));
  if (nrows > 0) {
    // A triangle of n rows has n(n+1)/2 elements: 65535 rows need 2147450880, which fits below
    // 2^31, while 65536 rows need 2147516416, which does not.
    errl(4, ff("... max no. of rows in half-stored matrix =", int32_t{65535}));
    errl(5, ff("... no. in current matrix                 =", nrows));
  }
  write_errlines(1, 5, false);
}

// ------------------------------------------------------ failure and caution

void tvn_notyet() {
  errl(1, ff("*** TAVRIN is work in progress !"));
  errl(2, ff("Unfortunately, the combination of features selected (model &"));
  errl(3, ff("run time options) for this run of TAVRIN has not yet been   "));
  errl(4, ff("fully tested or has not been implemented."));
  write_errlines(1, 4, true);
  throw tavrin_exit{1};  // not reached
}

// Goes straight to the screen, past the line buffer and the log. In a batch run the pause returns
// at once.
void tvn_caution() {
  screen() << ff("*** TAVRIN is work in progress !") << '\n'
           << ff("    The particular combination of features selected has not ") << '\n'
           << ff("    been fully tested/fault trapped and/or may cause") << '\n'
           << ff("    problems - Proceed with CAUTION ! ") << '\n';
  screen().flush();
  programmed_pause();
}

void lapack_rank(int32_t info, int ncaller, std::string_view caller, int nroutine,
                 std::string_view routine, bool fallback) {
  const std::string r = first_chars(routine, nroutine);
  errl(1, "\"" + first_chars(caller, ncaller) + "\": Routine " + r + " returned error code" +
              fmt_i(info, 5));
  errl(2, ff("... (coefficient) matrix must be positive definite"));
  if (!fallback) {
    // Throws, so the caller gets control back only with fallback set.
    write_errlines(1, 2, true);
    return;
  }
  errl(3, ff("... switching to scheme avoiding use of", " \"", r, "\""));
  errl(4, ff("... this may or may not help! if not, try restarting with  --old"));
  write_errlines(1, 4, false);
}

void not_found(int32_t code, int ieff, int itrait, int kind, int32_t nlev, const int32_t* codes) {
  // Entry 0 is a filler so that kind, from 1 to 4, serves as the index here and in the table of
  // names.
  static const char* what[] = {"", "      Could not find code for random effect ",
                               "      Could not find code for fixed effect ",
                               "      Could not find code for extra effect ",
                               "      Could not find code for RR control variable "};
  const Array<std::string, 2>* names[] = {nullptr, &model.random, &model.fixed, &model.extra,
                                          &model.rricontrol};
  std::string name;
  if (kind >= 1 && kind <= 4) {
    const auto& a = *names[kind];
    // The bounds are checked first because this runs while an error is reported: an effect or
    // trait out of range leaves the name empty instead of failing again.
    if (a.allocated() && ieff >= a.lbound(1) && ieff <= a.ubound(1) && itrait >= a.lbound(2) &&
        itrait <= a.ubound(2))
      name = rtrim(a(ieff, itrait));
  }
  // The whole list is shown for up to 50 levels; beyond that the range below has to do.
  if (options.details && nlev <= 50) {
    std::string l;
    for (int k = 0; k < nlev; ++k) l += fmt_i(codes[k], 12);
    screen() << l << '\n';
  }
  errl(1, ff("***** Error : Routine \"find_code\" "));
  errl(2, ff((kind >= 1 && kind <= 4) ? what[kind] : what[1], "\"", name, "\"", int32_t(ieff)));
  errl(3, ff("      Code in data file =", code));
  errl(4, ff("      No. of levels     =", nlev));
  // First and last entry stand for the range, which holds for codes in ascending order. With no
  // levels the array is not read and both show 0.
  errl(5, ff("      Range of codes    =", nlev > 0 ? codes[0] : 0, nlev > 0 ? codes[nlev - 1] : 0));
  write_errlines(1, 5, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace tvn
