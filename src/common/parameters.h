// Compiled limits (raised for one run by OVERRIDE) and fixed symbols.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

struct parameters_t {
  int32_t maxnq = 42;         // traits ("MAXTRA")
  int32_t maxcov = 19;        // covariables per trait ("MAXCOV")
  int32_t maxfix = 29;        // fixed effects per trait ("MAXFIX")
  int32_t maxrand = 7;        // random effects per trait ("MAXRAN")
  int32_t maxext = 9;         // extra effects per trait ("MAXEXT")
  int32_t maxmeta = 4;        // control variables per trait ("MAXMET")
  int32_t maxcols = 49;       // data-file columns ("MAXCOL")
  int32_t maxcombi = 1499;    // trait combinations ("MAXCOM")
  int32_t maxan = 1499999;    // animals ("MAXANI")
  int32_t maxeqns = 8999999;  // equations ("MAXEQN")
  int32_t maxobs = 399;       // records per individual used by the first scan
  int32_t limamd = 600000;
  int64_t maxzhz = 2147483646;
  int64_t maxzhzits = 2147483647;
  std::string cmtsymbol = "#";
  std::string contsymbol = "+";
  std::string intactsym = "*";
};

extern parameters_t parameters;

}  // namespace tvn
