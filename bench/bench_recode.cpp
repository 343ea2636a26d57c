// Speed of the recoding pass: a two-trait data file of n records (default
// 2 million; first argument; about 1.1 records per trait and individual) is
// mapped, scanned, numbered and recoded to files, read back once through
// get_recdata, then recoded and read back in memory.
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
#include "parfile/parfile.h"
#include "recode/recode.h"

using namespace tvn;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Both trait blocks name the columns in the order in which main writes the fields: trait, y, id,
// herd, age, litter. A change to one must be made in the other.
const char* const kPar =
    "ANALYSIS MUV 2\nDATA bench.dat\n"
    " TR1 trait\n TR1 y1\n TR1 id\n TR1 herd 2000\n TR1 age\n TR1 litter 2000000\n"
    " TR2 trait\n TR2 y2\n TR2 id\n TR2 herd 2000\n TR2 age\n TR2 litter 2000000\n"
    "END\nMODEL\n FIX herd\n COV age(2)\n RAN litter IDE\n SUBJ id\n MEAN 2\n"
    " TR y1 1 -9\n TR y2 2 -9\nEND\n"
    "VAR residual 2\n 1.0 0.1\n 1.0\nVAR litter 2\n 1.0 0.1\n 1.0\n";

// Reads each recoded subject once, in ascending order. The time includes set-up and release; the
// printed sum makes use of the values read and lets the file and in-memory passes be compared.
double read_pass() {
  const auto t0 = std::chrono::steady_clock::now();
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  double sum = 0;
  for (int32_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, 52, 53);
    sum += datavecs.yvec(1) + datavecs.jvec(1);
  }
  deall_recdata(52, 53);
  const double t = seconds_since(t0);
  std::printf("  read pass : %.3f s (check %.1f)\n", t, sum);
  return t;
}

// Runs the sequence from the parameter file to the recoded data. The storage choice is set after
// reset_records, so that the reset cannot undo it. Only data_recode is timed here, not the
// mapping, scan and numbering it follows.
void chain(bool incore) {
  reset_records();
  options.batchrun = true;
  options.dat_incore = incore;
  read_parfile();
  model2mudmap();
  data_scan1st();
  equation_nos();
  const auto t0 = std::chrono::steady_clock::now();
  data_recode();
  std::printf("%s: recoding %d subjects, %d equations: %.3f s\n", incore ? "in memory" : "files    ",
              numbers.nsubject, mmequations.neqns, seconds_since(t0));
  read_pass();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 2000000;
  const auto dir = std::filesystem::temp_directory_path() / "tvn_bench_recode";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  std::ostringstream sink;
  set_screen(&sink);
  {
    std::ofstream("tavrin.par") << kPar;
    std::ofstream f("bench.dat");
    int64_t id = 0;
    // The counter moves on with each record written, not with each pass, so the file holds exactly
    // n records. When n is reached within an individual, that last one may lack its trait 2
    // record.
    for (int64_t i = 0; i < n;) {
      ++id;
      // Individuals 1 to 10 thus give 11 records of trait 1 and 10 of trait 2. Individual 10 gets
      // herd 11, age 30 and litter 4.
      const int reps = id % 10 == 0 ? 2 : 1;  // every tenth individual has two records of trait 1
      for (int k = 0; k < reps && i < n; ++k, ++i)
        f << 1 << ' ' << 10.0 + static_cast<double>(i % 13) << ' ' << id << ' ' << id % 1999 + 1 << ' '
          << 20 + id % 40 << ' ' << id / 3 + 1 << '\n';
      if (i < n) {
        f << 2 << ' ' << 5.0 + static_cast<double>(i % 7) << ' ' << id << ' ' << id % 1999 + 1 << ' '
          << 20 + id % 40 << ' ' << id / 3 + 1 << '\n';
        ++i;
      }
    }
  }
  try {
    chain(false);
    chain(true);
  } catch (const tavrin_exit& e) {
    std::cerr << sink.str();
    return e.status;
  }
  set_screen(nullptr);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
