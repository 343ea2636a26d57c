// The capacity of a sparse store chosen with "--choozhz": the size given
// with the option, the size typed at the terminal (asked again until it is
// positive), kept for a re-ordering.
#include <iostream>
#include <sstream>

#include "common/records.h"
#include "mme/mme.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

// The terminal's answers come from a text.
class ChooseZhz : public test::TvnTest {
 protected:
  void answer(int64_t& m, const std::string& typed) {
    std::istringstream in(typed);
    std::streambuf* old = std::cin.rdbuf(in.rdbuf());
    try {
      choose_zhz(m);
    } catch (...) {
      std::cin.rdbuf(old);
      throw;
    }
    std::cin.rdbuf(old);
  }
};

TEST_F(ChooseZhz, TheOptionsSizeOrTheTerminalsAnswer) {
  int64_t m = 1000;
  answer(m, "");  // without the option
  EXPECT_EQ(m, 1000);

  options.choosezhz = true;
  numbers.newczhz = 123456;
  answer(m, "");
  EXPECT_EQ(m, 123456);

  numbers.newczhz = -1;
  m = 1000;
  answer(m, "0\n  777\n");
  EXPECT_EQ(m, 777);
  EXPECT_EQ(mmequations.savenn, 777);
  const std::string s = screen_text();
  EXPECT_NE(s.find(" ... automatic choice would have been"), std::string::npos) << s;
  EXPECT_NE(s.find(" Invalid integer no. given?"), std::string::npos) << s;
  EXPECT_NE(s.find(" Variable MAXZHZ set to user-specified value= "), std::string::npos) << s;

  // a re-ordering takes the size typed before
  options.redoeqns = true;
  m = 5;
  answer(m, "");
  EXPECT_EQ(m, 777);
}

TEST_F(ChooseZhz, NoAnswerStops) {
  options.choosezhz = true;
  numbers.newczhz = -1;
  int64_t m = 10;
  EXPECT_STOP(answer(m, "many\n"), "Error when trying to read no. of NNZ required");
}

}  // namespace
}  // namespace tvn
