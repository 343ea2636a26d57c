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

// Items 1..hi in chunks of chunk at the thread count, items bad and later
// failing: the exception of bad, and the items 1..written (those of the
// chunks before its own) written.
void expect_stop_at(int threads, int64_t hi, int64_t chunk, int64_t bad, int64_t later, int64_t written) {
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  std::ostringstream out;
  auto failing = [&](int64_t i, std::string& s) {
    if (i == bad || i == later) throw std::runtime_error("item " + std::to_string(i));
    item_text(i, s);
  };
  try {
    write_in_order(out, 1, hi, failing, chunk);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "item " + std::to_string(bad));
  }
  omp_set_num_threads(before);
  std::string text;
  for (int64_t i = 1; i <= written; ++i) item_text(i, text);
  EXPECT_EQ(out.str(), text) << threads;
}

TEST(WriteInOrder, AFailingItemStopsAfterTheChunksBeforeIt) {
  for (int threads : {1, 4}) expect_stop_at(threads, 1000, 100, 250, 900, 200);
}

// Many rounds of chunks, each written while the next is formatted, at 2, 4,
// 8 and 15 threads three times each: the bytes of one serial loop; and an
// item failing in a later round, with those of the rounds before it
// written, stops the writing at its chunk.
TEST(WriteInOrderStress, RoundsWrittenWhileTheNextIsFormatted) {
  const int before = omp_get_max_threads();
  std::string serial;
  for (int64_t i = 1; i <= 200000; ++i) item_text(i, serial);
  int differ = 0;
  for (int threads : {1, 2, 4, 8, 15})
    for (int r = 0; r < 3; ++r) {
      omp_set_num_threads(threads);
      std::ostringstream out;
      write_in_order(out, 1, 200000, item_text, 61);
      differ += out.str() != serial;
    }
  EXPECT_EQ(differ, 0);
  omp_set_num_threads(before);
  for (int threads : {1, 4, 15}) expect_stop_at(threads, 200000, 100, 150001, 190000, 150000);
}

}  // namespace
}  // namespace tvn
