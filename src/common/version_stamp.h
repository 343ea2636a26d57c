// Version date of the build, its day-month-year text and the compilation date.
#pragma once

#include <array>
#include <string>

namespace tvn {

struct version_stamp_t {
  std::array<int, 3> version{2023, 11, 3};  // year, month, day
  std::string date = "00-00-0000";
  std::string compiled = __DATE__;
};

extern version_stamp_t version_stamp;

// Fills version_stamp.date from version_stamp.version.
void make_version_date();

}  // namespace tvn
