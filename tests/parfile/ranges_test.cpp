// Hostile sizes and foreign line ends in the parameter file: orders, counts
// and limits beyond what a model can have stop with a parse error quoting
// the line before any arithmetic or allocation on them; a limit whose
// arrays exceed the machine stops with the bytes and the memory; carriage
// returns and tabs read as a Unix file with blanks would; a line without
// end and a directory stop with their message.
#include <filesystem>

#include "parfile/parfile.h"
#include "parfix.h"
#include "support/cases.h"

namespace tvn {
namespace {

class Ranges : public test::ParRun {
 protected:
  void SetUp() override {
    ParRun::SetUp();
    test::write_file(dir() / "data.dat", "1\n");
  }
};

const std::string uni = "ANALYSIS UNI\nDATA data.dat\n y\n herd 5\n animal\nEND\n";
const std::string model_block = "MODEL\n FIX herd\n RAN animal IDE\n TR y\nEND\n";
const std::string rr = "ANALYSIS RR\nDATA data.dat\n y\n id\n age\nEND\n";

struct RangeCase {
  const char* what;
  std::string text;
  const char* msg;
  const char* line;  // the line quoted
};

const RangeCase range_cases[] = {
      {"order of a covariance matrix", uni + model_block + "VAR residual 1\n 1.0\nVAR animal 2147483647\n 1.0\n",
       " ***** ERROR reading parameter file : Order of covariance matrix too large\n",
       " Current line : \"VAR animal 2147483647\"\n"},
      {"order of a random regression", rr + "MODEL\n RRC age\n RAN id(2147483647,LEG) IDE\n TR y\nEND\n",
       " ***** ERROR reading parameter file : Order of RR 2147483647 above the largest order of a covariance"
       " matrix, 65535\n",
       " Current line : \"RAN id(2147483647,LEG) IDE\"\n"},
      {"orders of one effect adding up",
       rr + "MODEL\n RRC age\n RAN id(40000,LEG) IDE\n RAN id(40000,LEG) IDE\n TR y\nEND\n",
       " ***** ERROR reading parameter file : ", "RAN id(40000,LEG) IDE"},
      {"classes of the residual step function",
       rr + "MODEL\n RRC age\n RAN id(2,LEG) IDE\n TR y\nEND\nVAR residual HET 2147483647\n",
       " ***** ERROR reading parameter file : No. of classes in step function  2147483647 : more than the",
       " Current line : \"VAR residual HET 2147483647\"\n"},
      {"measurement-error variances", rr + "MODEL\n RRC age\n RAN id(2,LEG) IDE\n TR y\nEND\nVAR residual IND 99999\n",
       " ***** ERROR reading parameter file : No. of different ME variances       99999 : more than the",
       " Current line : \"VAR residual IND 99999\"\n"},
      {"groups in the pedigree file", "ANALYSIS UNI\nPEDS ped.dat +GGRP 2147483647\n",
       " ***** ERROR reading parameter file : Pedigree file: +GGRP - no. of groups 2147483647 more than a"
       " pedigree record can hold\n",
       " Current line : \"PEDS ped.dat +GGRP 2147483647\"\n"},
};

using RangeStop = test::CaseTest<Ranges, RangeCase>;

TEST_P(RangeStop, OutOfRangeIsAParseError) {
  const RangeCase& c = GetParam();
  EXPECT_STOP(run_par(c.text), c.msg);
  EXPECT_NE(screen_text().find(c.line), std::string::npos) << screen_text();
}

INSTANTIATE_TEST_SUITE_P(OrdersCountsAndLimits, RangeStop, ::testing::ValuesIn(range_cases),
                         test::named_by([](const RangeCase& c) { return std::string(c.what); }));

TEST_F(Ranges, LimitsSizeArraysByWhatTheFileHolds) {
  // a limit far above the model sizes nothing beyond what the file can declare
  run_par("OVERRIDE MAXFIX 2147483647\nOVERRIDE MAXCOL 3000000\n" + uni + model_block);
  EXPECT_EQ(parameters.maxfix, 2147483647);
  EXPECT_LE(model.fixed.extent(1), 1000);
  EXPECT_LE(datafile.colname.extent(1), 1000);
  EXPECT_EQ(numbers.nfix(1), 1);
}

TEST_F(Ranges, ALimitBeyondTheMachineStopsWithTheBytesAndTheMemory) {
  EXPECT_STOP(run_par("OVERRIDE MAXTRA 2147483647\n" + uni),
              " Arrays over traits sized by MAXTRAIT = 2147483647: more memory needed than this machine has\n");
  for (const char* l : {"   ... bytes requested", "   ... memory of this machine (bytes)",
                        "   ... memory available now (bytes)"})
    EXPECT_NE(screen_text().find(l), std::string::npos) << l;
  EXPECT_FALSE(datafile.colname.allocated());
}

TEST_F(Ranges, CarriageReturnsAndTabs) {
  run_par("ANALYSIS\tMUV\t2\r\nPEDS ped.dat\r\nDATA\tdata.dat \r\n\tTR1 y\r\nEND\r\n");
  EXPECT_EQ(model.anal_type, 2);
  EXPECT_EQ(numbers.nq, 2);
  EXPECT_EQ(filenames.pedfile, "ped.dat");
  EXPECT_EQ(filenames.datfile, "data.dat");
  EXPECT_EQ(datafile.colname(1, 1), "y");
}

TEST_F(Ranges, LineWithoutEndStops) {
  EXPECT_STOP(run_par("COMMENT " + std::string(2 << 20, 'x')),
              " Line 1 of file \"tavrin.par\" is longer than 1048576 characters\n");
}

TEST_F(Ranges, ADirectoryStops) {
  std::filesystem::create_directory(dir() / "dir.par");
  filenames.parfile = "dir.par";
  EXPECT_STOP(read_parfile(), " ... \"dir.par\" is a directory, not a file\n");
}

}  // namespace
}  // namespace tvn
