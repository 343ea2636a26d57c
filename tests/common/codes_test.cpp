// Identities of data records: one rule for every stage that reads them.
#include "common/codes.h"
#include "support/tvn_test.h"

using namespace tvn;

namespace {
class Codes : public test::TvnTest {};
}  // namespace

TEST_F(Codes, DataIdentityTakesWholeNumbersAndStopsOnOthers) {
  // The two values lie 0.00005 above and below 12. Cutting off the fraction would turn 11.99995
  // into 11, so the identity has to come from rounding.
  EXPECT_EQ(data_identity(12.00005, "animal"), 12);
  EXPECT_EQ(data_identity(11.99995, "animal"), 12);
  EXPECT_EQ(data_identity(0.0, "animal"), 0);
  // Set before the failing call, because the message on the screen quotes this record number.
  datafile.ndatrec = 17;
  EXPECT_STOP(data_identity(12.5, "animal"), "Animal identity is not a whole number");
  EXPECT_NE(screen_text().find("Invalid animal ID in data file for genetic effect \"animal\""),
            std::string::npos);
  EXPECT_NE(screen_text().find("data record no.                   17"), std::string::npos) << screen_text();
  clear_screen();
  EXPECT_STOP(data_identity(3e9, "animal"), "outside the range of 4-byte integers");
}
