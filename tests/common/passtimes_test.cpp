// The split of the time by pass: nested passes count only their own time,
// the rows add up to the time spent in any pass, and the table names them.
#include "common/passtimes.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/units.h"

namespace tvn {
namespace {

// Spins instead of sleeping, so the time spent here is processor time as well as wall time; the
// check of cpu above zero depends on that. The volatile counter keeps the loop body from being
// dropped.
void busy(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  volatile double x = 0;
  while (std::chrono::steady_clock::now() < end) x = x + 1;
}

double wall_of(pass_id id) { return pass_times()[static_cast<size_t>(id)].wall; }

TEST(PassTimes, NestedPassesCountTheirOwnTime) {
  pass_times_reset();
  const auto t0 = std::chrono::steady_clock::now();
  {
    const pass_timer outer(pass_id::likelihood);
    busy(0.02);
    {
      const pass_timer inner(pass_id::factorisation);
      busy(0.05);
    }
    busy(0.02);
  }
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double own = wall_of(pass_id::likelihood), inner = wall_of(pass_id::factorisation);
  // The outer pass is busy for 0.02 s before and 0.02 s after the inner one, hence 0.04. Were the
  // inner 0.05 s also charged to the outer pass, the sum would come to about 0.14 s against a
  // total near 0.09 s, and the upper bound would fail.
  EXPECT_GE(inner, 0.05);
  EXPECT_GE(own, 0.04);
  EXPECT_LE(own + inner, total + 1e-6);  // the inner pass is not counted twice
  EXPECT_EQ(pass_times()[static_cast<size_t>(pass_id::likelihood)].calls, 1);
  EXPECT_GT(pass_times()[static_cast<size_t>(pass_id::factorisation)].cpu, 0.0);
}

TEST(PassTimes, ResetClearsAndTimersInParallelRegionsAreIgnored) {
  pass_times_reset();
  {
    const pass_timer t(pass_id::traces);
    busy(0.01);
  }
#pragma omp parallel num_threads(2)
  {
    // Both threads of the team build a timer, the one that runs the test among them, and neither
    // may add a call.
    const pass_timer t(pass_id::inverse);
  }
  // A plain thread outside OpenMP is ignored in the same way.
  std::thread other([] { const pass_timer t(pass_id::inverse); });
  other.join();
  EXPECT_EQ(pass_times()[static_cast<size_t>(pass_id::inverse)].calls, 0);
  EXPECT_EQ(pass_times()[static_cast<size_t>(pass_id::traces)].calls, 1);
  pass_times_reset();
  EXPECT_EQ(pass_times()[static_cast<size_t>(pass_id::traces)].calls, 0);
  EXPECT_EQ(wall_of(pass_id::traces), 0.0);
}

TEST(PassTimes, TableListsThePassesEntered) {
  pass_times_reset();
  { const pass_timer t(pass_id::data_qhq); }
  std::ostringstream out;
  set_screen(&out);
  write_pass_times("Time by pass of AI-REML iterate 3");
  // Detaches the local stream, which must not stay the screen once the test returns.
  set_screen(nullptr);
  const std::string s = out.str();
  EXPECT_NE(s.find("Time by pass of AI-REML iterate 3"), std::string::npos);
  EXPECT_NE(s.find("data pass: assembly"), std::string::npos);
  EXPECT_NE(s.find("all passes"), std::string::npos);
  EXPECT_EQ(s.find("factorisation"), std::string::npos);  // never entered
}

}  // namespace
}  // namespace tvn
