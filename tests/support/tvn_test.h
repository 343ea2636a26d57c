// Test support: each test runs in a fresh temporary directory with the
// shared records at their start values and the screen captured.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "common/messages.h"
#include "common/records.h"
#include "common/units.h"

namespace tvn::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

class TvnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/tvntest.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::current_path(dir_);
    reset_records();
    options.batchrun = true;
    unit_close_all();
    set_screen(&out_);
  }
  void TearDown() override {
    set_screen(nullptr);
    unit_close_all();
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // Fresh records, units and screen for a further run within one test, for
  // the tests whose assertion compares runs (other cases start from SetUp).
  void restart() {
    unit_close_all();
    reset_records();
    options.batchrun = true;
    clear_screen();
  }
  std::string screen_text() const { return out_.str(); }
  void clear_screen() { out_.str(""); }
  std::string log_text() const { return read_file(dir_ / "TAVRIN.log"); }
  const std::filesystem::path& dir() const { return dir_; }

  std::ostringstream out_;
  std::filesystem::path dir_, old_;
};

}  // namespace tvn::test

// Asserts that stmt ends the run through the error stop and that the screen
// then holds the text msg.
#define EXPECT_STOP(stmt, msg)                                              \
  do {                                                                      \
    bool stopped_ = false;                                                  \
    try {                                                                   \
      stmt;                                                                 \
    } catch (const tvn::tavrin_exit& e_) {                                  \
      stopped_ = true;                                                      \
      EXPECT_EQ(e_.status, 1);                                              \
    }                                                                       \
    EXPECT_TRUE(stopped_) << "no stop";                                     \
    EXPECT_NE(screen_text().find(msg), std::string::npos)                   \
        << "screen lacks \"" << (msg) << "\":\n" << screen_text();          \
  } while (0)
