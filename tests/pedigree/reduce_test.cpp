// Pedigree reduction to the animals linked to the data.
#include <omp.h>

#include <filesystem>

#include "ped_fixture.h"
#include "pedigree/pedigree.h"
#include "pedigree/pedlist.h"

namespace tvn {
namespace {

using test::file_lines;

class Reduce : public test::PedRun {
 protected:
  static std::string row(int32_t a, int32_t s, int32_t d) {
    char b[64];
    std::snprintf(b, sizeof b, "%16d%16d%16d", a, s, d);
    return b;
  }
};

// 1000 animals: 1..20 founders, 21..40 their offspring, 41..100 the
// offspring of those and the animals of the data; 101..1000 a herd of its
// own. The data name 100 down to 41.
struct Herd {
  std::string text = "# animal sire dam\n#\n";
  std::vector<std::array<int32_t, 3>> rows{{0, 0, 0}};
  Herd() {
    for (int32_t i = 1; i <= 1000; ++i) {
      int32_t s = 0, d = 0;
      if (i >= 21 && i <= 40) s = (i - 21) % 10 + 1, d = s + 10;
      else if (i >= 41 && i <= 100) s = 21 + (i - 41) % 10, d = s + 10;
      else if (i > 200) s = 101 + i % 50, d = 151 + i % 50;
      rows.push_back({i, s, d});
      text += std::to_string(i) + " " + std::to_string(s) + " " + std::to_string(d) + "\n";
    }
  }
};

// The reduced file holds the animals of the data in the order met, then the
// ancestors in the order found, pass by pass; it becomes the pedigree file
// of the run, read from its first line.
TEST_F(Reduce, ThousandAnimalsToTheHundredLinked) {
  const Herd h;
  ped(h.text);
  std::vector<std::pair<int32_t, int32_t>> recs;
  for (int32_t i = 100; i >= 41; --i) recs.push_back({i, i % 3 == 0 ? 2 : 1});
  records(recs);
  reducepeds();
  std::vector<std::string> want;
  const auto add = [&](int32_t i) { want.push_back(row(h.rows[i][0], h.rows[i][1], h.rows[i][2])); };
  for (int32_t i = 100; i >= 41; --i) add(i);
  for (int32_t j = 0; j < 10; ++j) add(21 + j), add(31 + j);  // sires and dams of 41..50
  for (int32_t j = 0; j < 10; ++j) add(1 + j), add(11 + j);   // and theirs
  EXPECT_EQ(file_lines("ReducedPedFile.dat"), want);
  EXPECT_EQ(filenames.pedfile, "ReducedPedFile.dat");
  EXPECT_EQ(pedigreelist.nskip_precs, 0);
  for (const char* m : {"Routine \"REDUCEPEDS\" to eliminate animals not connected to the data",
                        "   calculations yourself prior to running TAVRIN & use run option --norped",
                        "Found redundant animals in pedigree -- new file \"ReducedPedFile.dat\"",
                        " Total no. of IDs in pedigree file                 =         1000",
                        " ... no. of IDs \"linked\" to data                   =          100"})
    EXPECT_TRUE(shows(m)) << m << "\n" << screen_text();
  EXPECT_NE(log_text().find("Found redundant animals in pedigree"), std::string::npos);
  // the pedigree list reads the new file from its first line
  pedigree_list();
  EXPECT_FALSE(shows(" Note: ")) << screen_text();  // every animal of the data is in the file
  EXPECT_EQ(numbers.nanim, 100);
  int32_t r = 0, s = 0;
  find_anim(100, r, -1);
  find_anim(30, s, -1);
  EXPECT_EQ(pedigreelist.jdvec(r), s);
}

// Identities on both sides of the size of the hash lists (those below it
// are kept in a table by identity, the others in the lists): the herd with
// animals 61..1000 renumbered beyond a list of 1009 slots gives the file of
// the herd, in the same order, and the warnings of lists more than 90% full.
TEST_F(Reduce, IdentitiesBeyondTheListSizeInTheSameOrder) {
  hash_tables.mlevels = 1009;
  const Herd h;
  const auto id = [](int32_t i) { return i <= 60 || i == 0 ? i : i + 5000; };
  std::string text = "# animal sire dam\n#\n";
  for (int32_t i = 1; i <= 1000; ++i)
    text += std::to_string(id(i)) + " " + std::to_string(id(h.rows[i][1])) + " " + std::to_string(id(h.rows[i][2])) + "\n";
  ped(text);
  std::vector<std::pair<int32_t, int32_t>> recs;
  for (int32_t i = 100; i >= 41; --i) recs.push_back({id(i), 1});
  records(recs);
  reducepeds();
  std::vector<std::string> want;
  const auto add = [&](int32_t i) { want.push_back(row(id(h.rows[i][0]), id(h.rows[i][1]), id(h.rows[i][2]))); };
  for (int32_t i = 100; i >= 41; --i) add(i);
  for (int32_t j = 0; j < 10; ++j) add(21 + j), add(31 + j);
  for (int32_t j = 0; j < 10; ++j) add(1 + j), add(11 + j);
  EXPECT_EQ(file_lines("ReducedPedFile.dat"), want);
  // 1000 identities in both passes over the records: 92 beyond 908 slots
  EXPECT_TRUE(shows("\"HASH_IT\": hash table >90% full")) << screen_text();
  EXPECT_TRUE(shows(" \"HASH_IT\": hash table list 2 ended with 1000 identities in 1009 slots")) << screen_text();
  EXPECT_TRUE(shows("   ... 92 of them entered after it was 90% full")) << screen_text();
  EXPECT_TRUE(shows(" Total no. of IDs in pedigree file                 =         1000"));
}

// The reduced file, kept in memory as it is written, gives the pedigree
// list that reading it back from the file gives.
TEST_F(Reduce, ReducedFileKeptAsWrittenGivesTheListOfTheFile) {
  const Herd h;
  std::vector<std::pair<int32_t, int32_t>> recs;
  for (int32_t i = 100; i >= 41; i -= 3) recs.push_back({i, 1});
  records(recs);
  std::vector<std::vector<int32_t>> lists;
  for (const bool held : {false, true}) {
    ped(h.text);
    filenames.pedfile = "ped.dat";
    pedigreelist.pheadset = false;
    std::filesystem::remove("ReducedPedFile.dat");
    hold_pedfile_text(held);
    reducepeds();
    ASSERT_EQ(filenames.pedfile, "ReducedPedFile.dat");
    pedigree_list();
    hold_pedfile_text(false);
    std::vector<int32_t> l;
    for (int32_t i = 1; i <= numbers.nanim; ++i)
      l.insert(l.end(), {pedigreelist.idvec(i), pedigreelist.jdvec(i), pedigreelist.kdvec(i)});
    lists.push_back(l);
    unit_close_all();
  }
  EXPECT_EQ(lists[1], lists[0]);
  EXPECT_GT(lists[0].size(), size_t{3 * 20});
}

TEST_F(Reduce, NothingWithNorpedOrWhenEveryAnimalIsLinked) {
  const Herd h;
  ped(h.text);
  records({{41, 1}});
  options.no_reduce_peds = true;  // "--norped"
  pedigreelist.pheadset = true;
  reducepeds();
  EXPECT_FALSE(std::filesystem::exists("ReducedPedFile.dat"));
  EXPECT_FALSE(pedigreelist.pheadset);
  EXPECT_EQ(filenames.pedfile, "ped.dat");
  EXPECT_EQ(screen_text(), "");

  options.no_reduce_peds = false;
  ped("1 0 0\n2 0 0\n3 1 2\n");
  records({{3, 1}});
  reducepeds();
  EXPECT_FALSE(std::filesystem::exists("ReducedPedFile.dat"));
  EXPECT_FALSE(shows("Found redundant animals"));
  EXPECT_EQ(filenames.pedfile, "ped.dat");
  EXPECT_TRUE(pedigreelist.pheadset);
}

// Repeated records: the same parents warn, other parents stop.
TEST_F(Reduce, RepeatedAnimals) {
  ped("1 0 0\n2 0 0\n3 1 2\n3 1 2\n4 0 0\n5 3 4\n");
  records({{5, 1}});
  reducepeds();
  EXPECT_TRUE(shows("Duplicate ID in pedigree file - record no.           4 IDs           3           1           2"))
      << screen_text();
  EXPECT_FALSE(shows("Mismatch"));
  ped("1 0 0\n2 0 0\n4 0 0\n5 1 2\n5 1 4\n6 5 4\n");
  pedigreelist.pheadset = false;
  filenames.pedfile = "ped.dat";
  clear_screen();
  EXPECT_STOP(reducepeds(), "Mismatch with previous parental IDs given           1           2");
  EXPECT_TRUE(shows("Duplicate ID in pedigree file - record no.           5 IDs           5           1           4"));
}

// Code 0 in the genetic column warns once per record; a parent without a
// record of its own and an animal of the data not in the pedigree get
// lines with unknown parents.
TEST_F(Reduce, ZeroCodesAndAnimalsWithoutRecords) {
  ped("2 0 0\n3 1 2\n4 0 0\n5 0 0\n");
  data("1 0 1.5\n1 3 2.5\n1 0 3.5\n1 9 4.5\n");
  reducepeds();
  size_t n = 0;
  for (size_t p = screen_text().find("Code of \"0\" in data file for genetic effect encountered");
       p != std::string::npos;
       p = screen_text().find("Code of \"0\" in data file for genetic effect encountered", p + 1))
    ++n;
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(shows(" Random effect            1 animal               NRM")) << screen_text();
  EXPECT_EQ(file_lines("ReducedPedFile.dat"),
            (std::vector<std::string>{row(3, 1, 2), row(9, 0, 0), row(1, 0, 0), row(2, 0, 0)}));
}

// An animal of the data that the pedigree file does not hold is noted once:
// by the reduction, not again by the list of the reduced file, which holds it.
TEST_F(Reduce, AnimalOfTheDataNotInThePedigreeIsNotedOnce) {
  ped("2 0 0\n3 1 2\n4 0 0\n5 0 0\n");
  data("1 3 2.5\n1 9 4.5\n");
  reducepeds();
  pedigree_list();
  const std::string note =
      " Note: 1 animal ID of the data is not in the pedigree file \"ped.dat\": each is taken as a base animal\n"
      " ... it is 9\n";
  EXPECT_TRUE(shows(note)) << screen_text();
  EXPECT_EQ(screen_text().find(" Note: "), screen_text().rfind(" Note: "));
  EXPECT_EQ(numbers.nanim, 4);  // 1, 2, 3 and 9
}

// A loop stops the reduction, which reads the user's file first, naming its line.
TEST_F(Reduce, LoopStopsNamingTheLineAndTheLoop) {
  ped("1 0 0\n2 0 0\n3 5 2\n4 3 1\n5 4 2\n");
  data("1 4 1.5\n");
  EXPECT_STOP(reducepeds(), " ***** ERROR(S) in pedigree file \"ped.dat\", line 3\n"
                            " Animal ID smaller than parent ID           3           5           2\n"
                            " ... a loop in the pedigree: 3 -> 5 -> 4 -> 3 (each ID followed by one of its parents)\n");
}

// The reduction never writes over the user's input file.
TEST_F(Reduce, InputNamedLikeTheReducedFileStops) {
  const std::string text = "1 0 0\n2 0 0\n3 1 2\n4 0 0\n";
  test::write_file(dir() / "ReducedPedFile.dat", text);
  filenames.pedfile = "ReducedPedFile.dat";
  records({{3, 1}});
  EXPECT_STOP(reducepeds(), "has the name of the reduced pedigree file");
  EXPECT_EQ(test::read_file("ReducedPedFile.dat"), text);
  // the same through another path to the same file
  std::filesystem::create_directory("sub");
  filenames.pedfile = "sub/../ReducedPedFile.dat";
  pedigreelist.pheadset = false;
  clear_screen();
  EXPECT_STOP(reducepeds(), "-> the reduction would overwrite it: rename it or use run option --norped");
  EXPECT_EQ(test::read_file("ReducedPedFile.dat"), text);
  // a file that needs no reduction is used as it is
  records({{3, 1}, {4, 1}});
  pedigreelist.pheadset = false;
  EXPECT_NO_THROW(reducepeds());
}

// Genetic-group proportions go into the reduced file as the real numbers
// read, after the animal type, in ascending order of the animals; an
// animal without a record of its own stops the reduction.
TEST_F(Reduce, GroupProportionsCarriedAsRead) {
  geneticgroups.gengroups = geneticgroups.ggrpeds = true;
  geneticgroups.nggroups = 2;
  geneticgroups.ggscale = 1;
  ped("1 0 0 1 0.25 0.75\n2 0 0 1 1 0\n3 1 2 2 0.625 0.375\n4 0 0 1 0.5 0.5\n"
      "5 0 4 1 0.1 0.9\n6 0 0 1 0.5 0.5\n");
  records({{5, 1}, {3, 1}});
  reducepeds();
  const auto l = file_lines("ReducedPedFile.dat");
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], row(1, 0, 0) + "               1  2.5000000000000000E-001  7.5000000000000000E-001");
  EXPECT_EQ(l[2].substr(0, 64), row(3, 1, 2) + "               2");
  EXPECT_EQ(l[4].substr(0, 48), row(5, 0, 4));
  EXPECT_FALSE(shows("genprps")) << screen_text();
  EXPECT_FALSE(shows("pause")) << screen_text();
  // the pedigree list takes the proportions back exactly
  pedigree_list();
  int32_t r = 0;
  find_anim(5, r, -1);
  EXPECT_EQ(geneticgroups.gprops_all(1, r), 0.1);
  EXPECT_EQ(geneticgroups.gprops_all(2, r), 0.9);
  unit_close_all();

  // an animal of the data without a record: no proportions
  std::filesystem::remove("ReducedPedFile.dat");
  filenames.pedfile = "ped.dat";
  pedigreelist.pheadset = false;
  records({{5, 1}, {8, 1}});
  clear_screen();
  EXPECT_STOP(reducepeds(), "Routine REDUCEPEDS: Missing genetic group proportions");
  EXPECT_TRUE(shows("No. of animals missing =           1"));
  EXPECT_TRUE(shows("pedigree reduction failed -> try run option --norped"));
  EXPECT_FALSE(std::filesystem::exists("ReducedPedFile.dat"));
}

// A pedigree of more than a million animals, read from memory converted by
// the team and written by the team in chunks: the reduced file is that of
// one thread, byte for byte, at every thread count; it starts with the
// animals of the data in the order met.
class ReduceStress : public Reduce {};

TEST_F(ReduceStress, MillionAnimalsAtAnyThreadCount) {
  hash_tables.mlevels = 6026179;
  constexpr int32_t n = 1100000, unlinked = 100000, ndata = 300000;
  const auto sire = [](int32_t i) { return i <= 1000 ? 0 : 1 + static_cast<int32_t>((int64_t{i} * 7919) % (i - 1)); };
  const auto dam = [&](int32_t i) {
    if (i <= 1000) return 0;
    const auto d = 1 + static_cast<int32_t>((int64_t{i} * 104729 + 13) % (i - 1));
    return d == sire(i) ? 0 : d;
  };
  std::string text;
  text.reserve(size_t{24} << 20);
  for (int32_t i = 1; i <= n + unlinked; ++i)
    text += std::to_string(i) + " " + std::to_string(i <= n ? sire(i) : 0) + " " + std::to_string(i <= n ? dam(i) : 0) + "\n";
  ped(text);
  std::vector<std::pair<int32_t, int32_t>> recs;
  for (int32_t i = n; i > n - ndata; --i) recs.push_back({i, 1});
  records(recs);
  hold_pedfile_text(true);
  const int saved = omp_get_max_threads();
  std::string one;
  for (const int nt : {1, 2, 4, 8, 15}) {
    omp_set_num_threads(nt);
    hold_pedfile_text(false);  // the pedigree loaded afresh at this thread count
    hold_pedfile_text(true);
    filenames.pedfile = "ped.dat";
    std::filesystem::remove("ReducedPedFile.dat");
    reducepeds();
    ASSERT_EQ(filenames.pedfile, "ReducedPedFile.dat") << nt << " threads";
    const std::string got = file("ReducedPedFile.dat");
    if (nt == 1) {
      one = got;
      const auto lines = file_lines("ReducedPedFile.dat");
      ASSERT_GT(lines.size(), size_t{ndata});
      EXPECT_LE(lines.size(), size_t{n});
      for (const int32_t k : {0, 1, 2, ndata - 1})
        EXPECT_EQ(lines[static_cast<size_t>(k)], row(n - k, sire(n - k), dam(n - k))) << "line " << k;
    } else {
      EXPECT_TRUE(got == one) << nt << " threads";
    }
  }
  omp_set_num_threads(saved);
  hold_pedfile_text(false);
}

}  // namespace
}  // namespace tvn
