// Speed of the data passes: one pass of the record reader over a data file
// of n records (default 2 million; first argument), a pass from memory, and
// the sort check.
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

using namespace tvn;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Fills by hand the records that the reader works from. The numbers must agree with the file main
// writes: ncol 8 is its column count, 3 the position of y and 2 that of animal.
void layout(int32_t nq, int32_t ncol) {
  numbers.nq = nq;
  const int32_t mt = parameters.maxnq;
  datafile.ndatcol.alloc_b(Bounds{-1, mt});
  datafile.iq_newno.alloc_b(Bounds{-1, mt});
  // Every code starts at -1; the loop below maps just 1..nq, each to itself.
  datafile.iq_newno.fill(-1);
  datafile.missvalue.alloc(mt);
  datafile.missvalue.fill(-9);
  mudmap.tr_dcolno.alloc(nq);
  mudmap.subject.alloc(nq);
  numbers.ncov.alloc(nq);
  model.covzer.alloc(1, mt);
  model.trait.alloc(nq);
  numbers.krand = 1;
  model.kovrnd.alloc(1);
  model.kovrnd(1) = "IDE";
  residualvars.repeat_set = true;
  for (int32_t t = 1; t <= nq; ++t) {
    datafile.ndatcol(t) = ncol;
    datafile.iq_newno(t) = t;
    mudmap.tr_dcolno(t) = 3;
    mudmap.subject(t) = 2;
    model.trait(t) = "y";
  }
  filenames.datfile = "bench.dat";
}

int64_t one_pass(int unit) {
  open_datfile(unit);
  Vec<double> dvec(datrec_width());
  int32_t iq = 0;
  int64_t n = 0;
  // Records with a status other than used are read, and so timed, but not counted.
  for (DatRec r; (r = read_datrec(unit, dvec, iq)) != DatRec::end;) n += r == DatRec::used;
  close_datfile(unit);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0, hence a file with just the header line.
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 2000000;
  const auto dir = std::filesystem::temp_directory_path() / "tvn_bench_datfile";
  std::filesystem::create_directories(dir);
  // The data file is named without a path, so the working directory must change before it is
  // written or opened.
  std::filesystem::current_path(dir);
  reset_records();
  options.batchrun = true;
  std::ostringstream sink;
  set_screen(&sink);
  layout(2, 8);
  {
    // The enclosing block closes the stream, so all records are flushed before the first timed
    // pass.
    std::ofstream f("bench.dat");
    f << "# trait animal y herd age x1 x2 x3\n";
    for (int64_t i = 0; i < n; ++i) {
      // Three consecutive records per animal, IDs ascending: i = 3, 4, 5 give animal 2 with traits
      // 1, 1, 2.
      const int64_t id = i / 3 + 1;
      f << (i % 3 == 2 ? 2 : 1) << ' ' << id << ' ' << 100.25 + static_cast<double>(i % 97) << ' '
        << i % 500 + 1 << ' ' << 12.5 << ' ' << 0.125 << ' ' << -3.75 << ' ' << i % 7 << '\n';
    }
  }
  try {
    auto t0 = std::chrono::steady_clock::now();
    const int64_t used = one_pass(1);
    std::printf("file pass   : %lld records in %.3f s\n", static_cast<long long>(used), seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    read_rawdata();
    std::printf("read_rawdata: %.3f s\n", seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    one_pass(1);
    std::printf("memory pass : %.3f s\n", seconds_since(t0));
    options.raw_incore = false;
    t0 = std::chrono::steady_clock::now();
    chkdata_sorted();
    std::printf("sort check  : %.3f s\n", seconds_since(t0));
  } catch (const tavrin_exit& e) {
    // Messages held back during the timings are shown only on this exit, which also leaves the
    // directory in place.
    std::cerr << sink.str();
    return e.status;
  }
  // Detaches the local sink before it is destroyed.
  set_screen(nullptr);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
