// Tables of cases run as parameterised tests: each row of a table is a test
// of its own, started from fresh records in a fresh directory by the
// fixture, and named after its place in the table and a label.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tvn::test {

// "c<index>_<label>": the label cut to 40 characters, every character other
// than a letter or digit given as '_'.
inline std::string case_name(size_t index, std::string_view label) {
  std::string s = "c" + std::to_string(index) + "_";
  for (char c : label.substr(0, 40)) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s;
}

// Name generator of INSTANTIATE_TEST_SUITE_P from a label of the case.
template <class Label>
auto named_by(Label label) {
  return [label](const auto& info) { return case_name(info.index, label(info.param)); };
}

// A fixture whose cases are the rows of a table of Case.
template <class Base, class Case>
class CaseTest : public Base, public ::testing::WithParamInterface<Case> {};

}  // namespace tvn::test
