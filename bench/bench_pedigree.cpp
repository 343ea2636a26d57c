// Speed of the pedigree stage: the pedigree list and the pruning with its
// statistics for a pedigree of n animals (default 1 million; first
// argument), listed in ascending and in descending order of the identities,
// with one record for every fourth animal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/messages.h"
#include "common/records.h"
#include "common/units.h"
#include "data/data.h"
#include "pedigree/pedigree.h"

using namespace tvn;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Fills the global records directly, with no parameter file: one trait and one random effect,
// "animal", of type NRM. The column numbers must match the lines main writes to bench.dat, so that
// "1 8 1.5" is taken as trait 1, animal 8 in column 2 and y in column 3.
void setup() {
  reset_records();
  options.batchrun = true;
  numbers.nq = 1;
  const int32_t mt = parameters.maxnq;
  datafile.ndatcol.alloc_b(Bounds{-1, mt});
  datafile.iq_newno.alloc_b(Bounds{-1, mt});
  datafile.iq_newno.fill(-1);
  datafile.iq_oldno.alloc_b(Bounds{-1, mt});
  datafile.iq_oldno.fill(-1);
  datafile.missvalue.alloc(mt);
  datafile.missvalue.fill(-123456789);
  mudmap.tr_dcolno.alloc(1);
  mudmap.subject.alloc(1);
  mudmap.peq_dcolno.alloc(1);
  numbers.ncov.alloc(1);
  model.covzer.alloc(1, mt);
  model.trait.alloc(1);
  datafile.ndatcol(1) = 3;
  datafile.iq_newno(1) = datafile.iq_oldno(1) = 1;
  mudmap.tr_dcolno(1) = 3;
  mudmap.subject(1) = 2;
  model.trait(1) = "y";
  numbers.krand = 1;
  model.kovrnd.alloc(1);
  model.kovrnd(1) = "NRM";
  model.kranno.alloc(1, 1);
  model.kranno(1, 1) = 1;
  mudmap.rn_dcolno.alloc(1, 1);
  mudmap.rn_dcolno(1, 1) = 2;
  model.krandom.alloc_b(Bounds{0, 1});
  model.krandom(1) = "animal";
  model.diagonal.alloc_b(Bounds{0, 1});
  model.kkfit.alloc_b(Bounds{0, 1});
  model.ngeneff.alloc(1);
  model.ngeneff(1) = 1;
  options.pedigrees = true;
  filenames.datfile = "bench.dat";
  filenames.pedfile = "bench.ped";
  parameters.maxan = 99999999;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const auto dir = std::filesystem::temp_directory_path() / "tvn_bench_pedigree";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  std::ostringstream sink;
  // Screen output of the stage is collected here and shown only when a tavrin_exit ends the run,
  // so the timings stand alone on standard output.
  set_screen(&sink);
  {
    std::ofstream d("bench.dat");
    for (int32_t i = 4; i <= n; i += 4) d << "1 " << i << " 1.5\n";
  }
  for (bool descending : {false, true}) {
    {
      // The inner block closes the stream, so the whole pedigree is written out before
      // pedigree_list runs. The second round overwrites the file of the first.
      std::ofstream p("bench.ped");
      for (int32_t k = 1; k <= n; ++k) {
        // Both rounds write the same pedigree and differ only in line order. Animals up to 100
        // have no parents; 101 gets sire 1 and dam 50, 102 gets sire 3 and dam 52. Parents are
        // thus numbered below their offspring, and no loop can arise.
        const int32_t i = descending ? n + 1 - k : k;
        // odd identities are sires, even ones dams
        const int32_t s = i > 100 ? (i - 100) | 1 : 0, d = i > 100 ? (i - 50) & ~1 : 0;
        p << i << ' ' << s << ' ' << d << '\n';
      }
    }
    // Starts each round from reset records, so that the second does not build on the first.
    setup();
    try {
      const auto t0 = std::chrono::steady_clock::now();
      pedigree_list();
      const double t1 = seconds_since(t0);
      const auto t2 = std::chrono::steady_clock::now();
      secateurs();
      const double t3 = seconds_since(t2);
      std::printf("%-10s n=%d  pedigree list %.2f s  pruning and statistics %.2f s  kept %d\n",
                  descending ? "descending" : "ascending", n, t1, t3, pedigreelist.nannew(1));
    } catch (const tavrin_exit&) {
      std::cerr << sink.str();
      return 1;
    }
    unit_close_all();
  }
  set_screen(nullptr);
  // Steps out of the directory first, as some platforms refuse to remove the current one.
  std::filesystem::current_path(dir.parent_path());
  std::filesystem::remove_all(dir);
  return 0;
}
