// Binding the likelihood steps: empty members go to the likelihood stage,
// members a caller bound stay.
#include "estimation/likefns.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

class LikefnsTest : public TvnTest {};

TEST_F(LikefnsTest, EmptyDerivativesGoToTheStageAndBoundOnesStay) {
  likefns = likefns_t{};
  bind_likefns();
  ASSERT_TRUE(static_cast<bool>(likefns.derivatives));
  int calls = 0;
  likefns.derivatives = [&] { ++calls; };
  bind_likefns();
  call_derivatives();
  EXPECT_EQ(calls, 1);
  likefns = likefns_t{};
}

}  // namespace
}  // namespace tvn::test
