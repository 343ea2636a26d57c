// "inbreed.bin" as its later readers find it: whole, of this pedigree and
// with the checksum of its contents, or passed over with the reason.
#include <filesystem>
#include <functional>
#include <string>

#include "relinv_fixture.h"

namespace tvn::test {
namespace {

class InbreedFile : public TvnTest {};

TEST_F(InbreedFile, SoundFileOnlyWhenWholeAndOfThisPedigree) {
  load_pedigree(six_animals());
  filenames.pedfile = "ped.txt";
  ASSERT_EQ(run_gen_inverses(), 0);
  const std::string good = read_file("inbreed.bin");
  const uint64_t fp = inbreed_fingerprint();
  // record 1: 4 + (4 + 4 + 4 + 8 + 8) + 4 bytes; the name record follows at 36
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    uint64_t fingerprint;
    const char* why;
  } cases[] = {
      {"sound", nullptr, fp, ""},
      {"of another pedigree", nullptr, fp + 1, "it was written for another pedigree"},
      {"a coefficient changed", [](std::string& b) { b[b.size() - 40] ^= 4; }, fp,
       "the checksum of its contents does not match"},
      {"the name changed", [](std::string& b) { b[40] = 'X'; }, fp, "the checksum of its contents does not match"},
      {"cut short", [](std::string& b) { b.resize(b.size() - 3); }, fp, "record 5: "},
      {"a length word", [](std::string& b) { b[36] = 31; }, fp, "record 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = good;
    if (c.damage) c.damage(b);
    write_file("inbreed.bin", b);
    std::string why;
    EXPECT_EQ(inbreed_file_sound("inbreed.bin", c.fingerprint, why), *c.why == '\0');
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  EXPECT_EQ(screen_text().find("Damaged binary file"), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
