// Run options refused when the run options are read.
#include <string>
#include <vector>

#include "common/runoptions.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

class RefusedOption : public TvnTest {
 protected:
  void TearDown() override {
    command_args.clear();
    TvnTest::TearDown();
  }
};

TEST_F(RefusedOption, PreprocessedPedigreeIsNotAvailable) {
  const char* msg = "Run option \"--ppproc\" (pedigree pre-processed into running numbers) is not available";
  command_args = {"--ppproc"};
  EXPECT_STOP(runoptions(), msg);
  EXPECT_NE(log_text().find(msg), std::string::npos);
  // from the file of run options as well
  clear_screen();
  command_args.clear();
  write_file("RunOptions", "--PPPROC\n");
  EXPECT_STOP(runoptions(), msg);
}

}  // namespace
}  // namespace tvn::test
