// The back-solving of SNP effects after the solutions: a run that does not
// ask for it passes through; one that asks stops, the stage being absent.
#include <gtest/gtest.h>

#include "common/messages.h"
#include "common/options.h"
#include "common/records.h"
#include "snp/snp.h"

namespace tvn {
namespace {

TEST(SnpBacksolve, OnlyARequestReachesTheStage) {
  reset_records();
  options.s1step_gwas = false;
  EXPECT_NO_THROW(s1sgwas());
  options.s1step_gwas = true;
  EXPECT_THROW(s1sgwas(), tavrin_exit);
  reset_records();
}

}  // namespace
}  // namespace tvn
