// Test set-up of the simulation stage: a parameter file, a data file and a
// pedigree taken through the set-up a simulation run starts from (model
// map, sort check, pedigree, first data pass, relationship inverses) in the
// test's directory; the steps of the run are then called one by one, with
// the generator started from a fixed seed pair.
#pragma once

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "common/randoms.h"
#include "data/data.h"
#include "simulation/simrun.h"
#include "support/frontend.h"
#include "support/tvn_test.h"

namespace tvn::test {

class SimTest : public TvnTest {
 protected:
  // The set-up before the simulation; sortcheck false passes over the
  // check that the records of a subject are consecutive.
  void prepare(const std::string& par, const std::string& data, const std::string& ped = "",
               bool sortcheck = true) {
    write_file(dir() / "tavrin.par", par);
    write_file(dir() / "data.dat", data);
    if (!ped.empty()) write_file(dir() / "ped.dat", ped);
    try {
      set_up_to_inverses({}, sortcheck);
    } catch (const tavrin_exit&) {
      ADD_FAILURE() << "the set-up stopped:\n" << screen_text();
      throw;
    }
  }

  // The run's steps up to nrep replicate files, the generator started from
  // (s1, s2) instead of "RandomSeeds".
  void simulate(int nrep = 1, int32_t s1 = 1234567, int32_t s2 = 7654321) { simulate(run, nrep, s1, s2); }
  void simulate(sim::SimRun& sr, int nrep, int32_t s1, int32_t s2) {
    sim::refuse_models();
    sr.setup();
    sr.gather_sim();
    reset_randnos();
    setall(s1, s2);
    if (options.randreg) sr.set_sigres_rreg();
    else sr.set_sigres_muv();
    for (int r = 1; r <= nrep; ++r) sr.replicate(r);
    close_datfile(sim::data_unit);
  }

  // The numbers of each line of a file.
  std::vector<std::vector<double>> numbers_of(const std::string& name) const {
    std::vector<std::vector<double>> v;
    std::istringstream in(read_file(dir() / name));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::vector<double> x;
      double a = 0;
      while (l >> a) x.push_back(a);
      v.push_back(x);
    }
    return v;
  }

  sim::SimRun run;
};

}  // namespace tvn::test
