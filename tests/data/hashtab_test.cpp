// Hash lists of identities: running numbers in order of first entry, the
// probe sequence (collisions, wrap-around at the end of the table) and the
// limits of a list.
#include "data/data.h"

#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

class Hash : public TvnTest {
 protected:
  void TearDown() override {
    hash_deall();
    TvnTest::TearDown();
  }
};

TEST_F(Hash, RunningNumbersInOrderOfFirstEntry) {
  hash_tables.mlists = 2;
  hash_setup();
  EXPECT_EQ(hash_it(700, 1), 1);
  EXPECT_EQ(hash_it(12, 1), 2);
  EXPECT_EQ(hash_it(700, 1), 1);  // again: same number, nothing entered
  EXPECT_EQ(hash_tables.nlevels(1), 2);
  EXPECT_EQ(hash_find(12, 1), 2);
  EXPECT_EQ(hash_find(13, 1), 0);
  EXPECT_EQ(hash_tables.nlevels(1), 2);
  // identity 0 is never stored
  EXPECT_EQ(hash_it(0, 1), 0);
  EXPECT_EQ(hash_find(0, 1), 0);
  EXPECT_EQ(hash_tables.nlevels(1), 2);
  // the lists are independent
  EXPECT_EQ(hash_it(12, 2), 1);
  EXPECT_EQ(hash_find(700, 2), 0);
  // invariants of the slots
  for (int r = 1; r <= 2; ++r) {
    const int32_t s = hash_tables.position(r, 1);
    EXPECT_EQ(hash_tables.running(s, 1), r);
  }
  EXPECT_EQ(hash_tables.hlist(hash_tables.position(1, 1), 1), 700);
  EXPECT_EQ(hash_tables.position(1, 1), 700 + 1);
}

// A second set-up without a release (the pedigree reduction's "afresh")
// gives empty lists: nothing of the identities entered before is found.
TEST_F(Hash, SetUpAgainGivesEmptyLists) {
  hash_tables.mlists = 2;
  hash_setup();
  for (int32_t id : {700, 12, 6026179 + 12}) hash_it(id, 1);
  hash_it(9, 2);
  hash_setup();
  for (int l = 1; l <= 2; ++l) EXPECT_EQ(hash_tables.nlevels(l), 0) << l;
  for (int32_t id : {700, 12, 6026179 + 12}) EXPECT_EQ(hash_find(id, 1), 0) << id;
  EXPECT_EQ(hash_find(9, 2), 0);
  EXPECT_EQ(hash_it(6026179 + 12, 1), 1);
  EXPECT_EQ(hash_tables.position(1, 1), 13);  // its first slot is free again
  EXPECT_EQ(hash_it(12, 1), 2);
  EXPECT_EQ(hash_tables.position(2, 1), 13 + 123);
}

TEST_F(Hash, CollisionsAndWrapAround) {
  hash_setup();
  const int32_t m = hash_tables.mlevels;
  ASSERT_EQ(m, 6026179);
  // the same first slot: the second identity lands 123 slots further on
  EXPECT_EQ(hash_it(5, 1), 1);
  EXPECT_EQ(hash_it(5 + m, 1), 2);
  EXPECT_EQ(hash_tables.position(1, 1), 6);
  EXPECT_EQ(hash_tables.position(2, 1), 6 + 123);
  // from slot 6026100 the next probe is slot 44
  EXPECT_EQ(hash_it(6026099, 1), 3);
  EXPECT_EQ(hash_it(6026099 + m, 1), 4);
  EXPECT_EQ(hash_tables.position(3, 1), 6026100);
  EXPECT_EQ(hash_tables.position(4, 1), 44);
  // the largest identity
  EXPECT_EQ(hash_it(2147483647, 1), 5);
  for (int32_t id : {5, 5 + m, 6026099, 6026099 + m, 2147483647}) EXPECT_GT(hash_find(id, 1), 0) << id;
  EXPECT_EQ(hash_find(44, 1), 0);
  EXPECT_EQ(hash_find(5 + 2 * m, 1), 0);  // its probes pass the full slots 6 and 129
}

TEST_F(Hash, FullListWarnsAbove90PercentAndStopsAtTheLastSlot) {
  hash_tables.mlevels = 127;  // a small prime above the probe step
  hash_setup();
  // identities on one probe chain: every entry walks past the earlier ones
  for (int32_t n = 1; n <= 114; ++n) ASSERT_EQ(hash_it(n * 127, 1), n);
  EXPECT_EQ(screen_text().find("90% full"), std::string::npos);
  EXPECT_EQ(hash_it(115 * 127, 1), 115);
  EXPECT_NE(screen_text().find("\"HASH_IT\": hash table >90% full"), std::string::npos);
  for (int32_t n = 116; n <= 126; ++n) ASSERT_EQ(hash_it(n * 127, 1), n);
  for (int32_t n = 1; n <= 126; ++n) ASSERT_EQ(hash_find(n * 127, 1), n);
  EXPECT_EQ(hash_find(3, 1), 0);  // the one empty slot ends every search
  EXPECT_STOP(hash_it(127 * 127, 1), "\"HASH_IT\": size of hash table exceeded         127");
}

// The table by identity gives the running numbers of the list: the same
// sequence of identities entered through hash_it into one list and through
// HashDirect into the other, identities below and above the size of the
// lists mixed, gives the same numbers, counts, warning and stop.
TEST_F(Hash, DirectTableNumbersAsTheList) {
  hash_tables.mlevels = 127;
  hash_tables.mlists = 2;
  hash_setup();
  HashDirect direct(2);
  // above 126 the list takes them; 0 is never stored
  const int32_t ids[] = {40, 3, 127, 40, 0, 126, 5000, 3, 1, 127, 2147483647, 5000, 77};
  for (const int32_t id : ids) EXPECT_EQ(direct.enter(id), hash_it(id, 1)) << id;
  EXPECT_EQ(hash_tables.nlevels(2), 8);
  EXPECT_EQ(hash_tables.nlevels(2), hash_tables.nlevels(1));
  for (const int32_t id : {40, 3, 127, 126, 5000, 1, 2147483647, 77, 0, 2, 125, 128, 4999})
    EXPECT_EQ(direct.find(id), hash_find(id, 1)) << id;
  EXPECT_EQ(direct.find(3), 2);
  EXPECT_EQ(direct.find(5000), 5);
  EXPECT_EQ(direct.find(2), 0);
  EXPECT_EQ(direct.find(128), 0);
  // filling up: the warning once per list at entry 115, the stop at 127
  size_t warned = 0;
  int32_t next = 10;
  for (int32_t n = 9; n <= 126; ++n, ++next) {
    while (direct.find(next) != 0) ++next;
    ASSERT_EQ(direct.enter(next), n) << next;
    if (n == 114) warned = screen_text().size();
  }
  EXPECT_NE(screen_text().find("\"HASH_IT\": hash table >90% full", warned), std::string::npos);
  EXPECT_EQ(hash_tables.nfull(2), 12);
  while (direct.find(next) != 0) ++next;
  EXPECT_STOP(direct.enter(next), "\"HASH_IT\": size of hash table exceeded         127");
  EXPECT_STOP(direct.enter(-4), "negative identity");
}

TEST_F(Hash, ListNumberBeyondTheLists) {
  hash_setup();
  EXPECT_STOP(hash_it(3, 2), "HASH : list no.");
  EXPECT_STOP(hash_find(3, 0), "HASH : list no.");
}

TEST_F(Hash, ListsNotSetUp) { EXPECT_STOP(hash_find(3, 1), "HASH : list no."); }

TEST_F(Hash, NegativeIdentityRefused) {
  hash_setup();
  EXPECT_STOP(hash_it(-4, 1), "negative identity");
}

TEST_F(Hash, PedigreeIdentitiesInOrder) {
  singlestep.krndmark = 2;
  pedigreelist.iranno.alloc(2);
  pedigreelist.iranno(2) = 2;
  pedigreelist.nannew.alloc(2);
  pedigreelist.nannew(2) = 4;
  pedigreelist.idwec.alloc(5, 2);
  const int32_t ids[] = {9000001, 17, 6026196, 3};
  for (int i = 0; i < 4; ++i) pedigreelist.idwec(i + 1, 2) = ids[i];
  hash_tables.mlists = 2;
  idvec2hash();
  EXPECT_EQ(hash_tables.mlists, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(hash_find(ids[i], 1), i + 1);
  EXPECT_EQ(hash_tables.nlevels(1), 4);
}

TEST_F(Hash, PedigreeTooLargeForTheList) {
  options.hinvonly = true;
  hash_tables.mlevels = 127;
  numbers.nanim = 128;
  EXPECT_STOP(idvec2hash(), "hash table too small");
  EXPECT_FALSE(hash_tables.hlist.allocated());
  numbers.nanim = 0;
  EXPECT_STOP(idvec2hash(), "idvec2hash");
}

}  // namespace
}  // namespace tvn
