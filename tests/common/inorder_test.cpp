// Text formatted by the threads in chunks and written in item order: the
// same bytes as one serial loop at any thread count and chunk size, and a
// failing item stops the writing after the chunks before its own.
#include "common/inorder.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace tvn {
namespace {

// item i: i copies of a letter, then its number; the lengths differ
void item_text(int64_t i, std::string& s) {
  const int64_t k = i + 26 * 7 * 1000;  // positive for the ranges below
  s.append(static_cast<size_t>(k % 7), static_cast<char>('a' + k % 26));
  s += std::to_string(i);
  s += '\n';
}

TEST(WriteInOrder, SameBytesAsASerialLoopAtAnyThreadCount) {
  const int before = omp_get_max_threads();
  for (const auto& [lo, hi] : {std::pair<int64_t, int64_t>{1, 10000}, {5, 5}, {-3, 4096}, {1, 0}}) {
    std::string serial;
    for (int64_t i = lo; i <= hi; ++i) item_text(i, serial);
    for (int threads : {1, 2, 3, 8})
      for (int64_t chunk : {1, 7, 2048}) {
        omp_set_num_threads(threads);
        std::ostringstream out;
        write_in_order(out, lo, hi, item_text, chunk);
        EXPECT_EQ(out.str(), serial) << lo << ".." << hi << " threads " << threads << " chunk " << chunk;
      }
  }
  omp_set_num_threads(before);
}

TEST(WriteInOrder, AFailingItemStopsAfterTheChunksBeforeIt) {
  const int before = omp_get_max_threads();
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    std::ostringstream out;
    auto failing = [](int64_t i, std::string& s) {
      if (i == 250 || i == 900) throw std::runtime_error("item " + std::to_string(i));
      item_text(i, s);
    };
    try {
      write_in_order(out, 1, 1000, failing, 100);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "item 250");
    }
    std::string written;
    for (int64_t i = 1; i <= 200; ++i) item_text(i, written);
    EXPECT_EQ(out.str(), written) << threads;
  }
  omp_set_num_threads(before);
}

}  // namespace
}  // namespace tvn
