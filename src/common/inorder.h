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
// The calling thread writes the texts of one round while the others format
// those of the next (two sets of texts in turn). An exception leaves format
// on the first chunk (in item order) that throws it: the chunks before that
// one are written, then it is thrown again.
template <class F>
void write_in_order(std::ostream& out, int64_t lo, int64_t hi, const F& format, int64_t chunk = 2048) {
  if (hi < lo) return;
  chunk = std::max<int64_t>(chunk, 1);
  const int64_t nchunk = (hi - lo) / chunk + 1;
  const int64_t round =
      nchunk < 2 || omp_in_parallel() ? 1 : std::min<int64_t>(nchunk, 4 * int64_t{omp_get_max_threads()});
  std::vector<std::string> text[2] = {std::vector<std::string>(static_cast<size_t>(round)),
                                      std::vector<std::string>(static_cast<size_t>(round))};
  std::vector<std::exception_ptr> failed[2] = {std::vector<std::exception_ptr>(static_cast<size_t>(round)),
                                               std::vector<std::exception_ptr>(static_cast<size_t>(round))};
  // the texts of chunk c of the round from chunk c0 into set b
  const auto fill = [&](int64_t c0, int64_t c, int b) {
    std::string& s = text[b][static_cast<size_t>(c)];
    s.clear();
    failed[b][static_cast<size_t>(c)] = nullptr;
    try {
      const int64_t a = lo + (c0 + c) * chunk;
      const int64_t e = std::min(hi, a + chunk - 1);
      for (int64_t i = a; i <= e; ++i) format(i, s);
    } catch (...) {
      failed[b][static_cast<size_t>(c)] = std::current_exception();
    }
  };
  {
    const int64_t nc = std::min(round, nchunk);
#pragma omp parallel for schedule(dynamic, 1) if (nc >= 2)
    for (int64_t c = 0; c < nc; ++c) fill(0, c, 0);
  }
  for (int64_t c0 = 0, b = 0; c0 < nchunk; c0 += round, b ^= 1) {
    const int64_t nc = std::min(round, nchunk - c0);
    const int64_t n1 = std::min(round, std::max<int64_t>(nchunk - c0 - round, 0));
    int64_t bad = nc;
    for (int64_t c = 0; c < nc && bad == nc; ++c)
      if (failed[b][static_cast<size_t>(c)]) bad = c;
    std::exception_ptr wrote;  // a failure of the writing itself
    // this round's texts written (up to a failing chunk) while the next is formatted
#pragma omp parallel if (n1 >= 1 && bad == nc)
    {
#pragma omp master
      {
        try {
          for (int64_t c = 0; c < bad; ++c) out << text[b][static_cast<size_t>(c)];
        } catch (...) {
          wrote = std::current_exception();
        }
      }
      if (bad == nc) {
#pragma omp for schedule(dynamic, 1) nowait
        for (int64_t c = 0; c < n1; ++c) fill(c0 + round, c, static_cast<int>(b ^ 1));
      }
    }
    if (wrote) std::rethrow_exception(wrote);
    if (bad < nc) std::rethrow_exception(failed[b][static_cast<size_t>(bad)]);
  }
}

}  // namespace tvn
