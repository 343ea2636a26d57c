// Messages, the log file, the error stop and the normal end.
//
// A caller fills errorlines.errl(1..) and calls write_errlines(first, last,
// stop): lines |first|..|last| go to the screen when first > 0 and to the log
// when last > 0; with stop the run ends through stoptavrin. The run's ends
// throw tavrin_exit, which main turns into the exit status.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errorlines.h"
#include "common/freefmt.h"
#include "common/options.h"
#include "common/tvn_array.h"

namespace tvn {

// Thrown by stoptavrin (status 1) and tavrindone (status 0, or 2 when a
// result did not converge: common/runend.h).
struct tavrin_exit {
  int status;
};

void write_errlines(int first, int last, bool stop);

// Messages of a thread that works one part of a parallel pass. While they
// are held, what write_errlines and stoptavrin would write is kept instead
// (errl fills a buffer of the thread's own) and a stop ends only that part:
// it throws held_stop. The pass then writes what its parts held in their
// serial order, and stops the run at the first held stop, on its own thread.
struct held_messages {
  struct call {
    int first = 0, last = 0;
    bool stop = false;
    bool bare = false;  // a stoptavrin without lines
    std::vector<std::string> lines;
  };
  std::vector<call> calls;
};
struct held_stop {};
// Holds this thread's messages in h; nullptr writes them at once again.
void hold_messages(held_messages* h);
// Writes the held messages as their calls would have; a held stop stops the run.
void write_held(held_messages& h);
// The message buffer errl fills: the thread's own while its messages are held.
errorlines_t& errbuf();
void open_tvnlog(int unit);
void time_stamp(int unit);
void programmed_pause();
[[noreturn]] void stoptavrin();
[[noreturn]] void tavrindone();
void which_host(int unit);

// Name of the machine for the machine line: HOSTNAME, else HOST, else the name
// the system gives (null: none), else "Host name could not be determined". A
// blank value counts as none; HOSTNAME over 100 characters is passed over,
// the others are cut to 100.
std::string machine_name(const char* hostname, const char* host, const char* system);

// Short-tag stop for small internal failures ("alloc kkfit", "ihmii overflow").
[[noreturn]] void stop_tag(std::string_view tag);

// The stop for an allocation that failed: what was being allocated and the
// bytes it asked for (negative: not known; INT64_MAX: more than 64 bits
// count), with the memory of the machine.
[[noreturn]] void alloc_failure(std::string_view what, int64_t bytes);
// The bytes a failed allocation asked for, when it says (-1: not known).
inline int64_t alloc_bytes(const std::bad_alloc& e) {
  const auto* a = dynamic_cast<const alloc_error*>(&e);
  return a ? a->bytes : -1;
}
// Bytes of memory of the machine, and available at present (0: not known).
int64_t machine_memory();
int64_t available_memory();
// Stops before an allocation of bytes for `what` (a limit, an array) that
// the machine cannot hold, naming it, the bytes and the memory.
void check_memory(std::string_view what, int64_t bytes);
// As check_memory, against the memory available now: for sizes taken from
// the inputs, before the buffers of that size are made.
void check_available_memory(std::string_view what, int64_t bytes);

// Runs an allocation step; running out of memory stops the run naming the
// step (its tag) and the bytes asked for.
template <class F>
void alloc_or_stop(std::string_view tag, F&& f) {
  try {
    f();
  } catch (const std::bad_alloc& e) {
    alloc_failure(tag, alloc_bytes(e));
  } catch (const std::length_error&) {
    alloc_failure(tag, -1);
  }
}

// Fill line k of the buffer.
inline void errl(int k, std::string_view s) { errbuf().errl(k) = std::string(s); }

// Timing lines.
void tvntimes(int mode, int unit, int ntext, std::string_view text);
void timing(bool echo);
void start_clocks();
double cpu_seconds();
int64_t clock_count();

// Allocation reports of an array (the first lname characters of its name)
// of ndim dimensions: every size in 64 bits, as it is.
void tvn_tryalloc(std::string_view name, int lname, int ndim, const int64_t* dims);
void tvn_noalloc(int istat, std::string_view name, int lname, int ndim, const int64_t* dims);
// The same for dimensions held in 32 bits.
void tvn_tryalloc(std::string_view name, int lname, int ndim, const int32_t* dims);
void tvn_noalloc(int istat, std::string_view name, int lname, int ndim, const int32_t* dims);
void i4limit(int32_t nrows, int64_t nreq);

// An allocation step of a large array through the allocation reports: in
// details mode announced (tvn_tryalloc) with the extents n1 (and n2 when
// positive), then reported by tvn_noalloc, which stops the run when the
// step ran out of memory.
template <class F>
void alloc_reported(std::string_view name, int64_t n1, int64_t n2, F&& f) {
  errorlines.m1 = {n1, n2, 0};
  const int nd = n2 > 0 ? 2 : 1;
  const int len = static_cast<int>(name.size());
  if (options.details) tvn_tryalloc(name, len, nd, errorlines.m1.data());
  int st = 0;
  try {
    f();
  } catch (const std::bad_alloc&) {
    st = 1;
  } catch (const std::length_error&) {
    st = 1;
  }
  tvn_noalloc(st, name, len, nd, errorlines.m1.data());
}

// Fixed failure and caution reports.
[[noreturn]] void tvn_notyet();
void tvn_caution();
// A LAPACK routine's failure on a matrix that must be positive definite:
// without fallback the run stops; with it a warning that the caller goes on
// without that routine (the caller acts on the failure it returns).
void lapack_rank(int32_t info, int ncaller, std::string_view caller, int nroutine,
                 std::string_view routine, bool fallback);
[[noreturn]] void not_found(int32_t code, int ieff, int itrait, int kind, int32_t nlev,
                            const int32_t* codes);

}  // namespace tvn
