// A hash list filling up: the warning of a list more than 90% full comes
// once, and the count of identities with it when the list is released.
#include "data/data.h"

#include "support/tvn_test.h"

namespace tvn {
namespace {

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

class HashFull : public test::TvnTest {};

TEST_F(HashFull, WarnedOnceWithTheCountAtTheEnd) {
  hash_tables.mlevels = 137;  // a prime above the probe step
  hash_tables.mlists = 2;
  hash_setup();
  for (int32_t id = 1; id <= 130; ++id) EXPECT_EQ(hash_it(1000 + 7 * id, 1), id);
  for (int32_t id = 1; id <= 10; ++id) hash_it(id, 2);
  EXPECT_EQ(count_of(screen_text(), "\"HASH_IT\": hash table >90% full"), 1u);
  hash_deall();
  EXPECT_EQ(count_of(screen_text(), "\"HASH_IT\": hash table >90% full"), 1u);
  EXPECT_NE(screen_text().find("\"HASH_IT\": hash table list 1 ended with 130 identities in 137 slots\n"
                           "   ... 7 of them entered after it was 90% full\n"),
            std::string::npos)
      << screen_text();
  EXPECT_EQ(screen_text().find("list 2"), std::string::npos);
}

}  // namespace
}  // namespace tvn
