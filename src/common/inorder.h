// Text of many items formatted by the threads and written in item order:
// the items are cut into chunks of a fixed size, the threads fill the chunks
// of a round in any order, and the calling thread writes them in item order,
// so that the bytes are those of one serial loop whatever the thread count.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

namespace tvn {

// format(i, text) appends the text of item i (lo <= i <= hi) to text; it
// runs on any thread, so it reads shared state only. Ranges of fewer than
// two chunks, and calls within a parallel region, run in the calling thread.
// An exception leaves format on the first chunk (in item order) that throws
// it: the chunks before that one are written, then it is thrown again.
template <class F>
void write_in_order(std::ostream& out, int64_t lo, int64_t hi, const F& format, int64_t chunk = 2048) {
  if (hi < lo) return;
  chunk = std::max<int64_t>(chunk, 1);
  const int64_t nchunk = (hi - lo) / chunk + 1;
  const int64_t round =
      nchunk < 2 || omp_in_parallel() ? 1 : std::min<int64_t>(nchunk, 4 * int64_t{omp_get_max_threads()});
  std::vector<std::string> text(static_cast<size_t>(round));
  std::vector<std::exception_ptr> failed(static_cast<size_t>(round));
  for (int64_t c0 = 0; c0 < nchunk; c0 += round) {
    const int64_t nc = std::min(round, nchunk - c0);
#pragma omp parallel for schedule(dynamic, 1) if (nc >= 2)
    for (int64_t c = 0; c < nc; ++c) {
      std::string& s = text[static_cast<size_t>(c)];
      s.clear();
      try {
        const int64_t a = lo + (c0 + c) * chunk;
        const int64_t b = std::min(hi, a + chunk - 1);
        for (int64_t i = a; i <= b; ++i) format(i, s);
      } catch (...) {
        failed[static_cast<size_t>(c)] = std::current_exception();
      }
    }
    for (int64_t c = 0; c < nc; ++c) {
      if (failed[static_cast<size_t>(c)]) std::rethrow_exception(failed[static_cast<size_t>(c)]);
      out << text[static_cast<size_t>(c)];
    }
  }
}

}  // namespace tvn
