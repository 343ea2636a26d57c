// Numbers and texts: the numbers of a text read free-format (every
// blank-separated word that reads whole as a number, the other words passed
// over), a number as text that reads back exactly.
#pragma once

#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace tvn::test {

// A number as text that reads back as the same double.
inline std::string exact_text(double x) {
  std::ostringstream s;
  s.precision(17);
  s << x;
  return s.str();
}

inline std::vector<double> numbers_of_text(const std::string& text) {
  std::vector<double> v;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    try {
      size_t used = 0;
      const double x = std::stod(w, &used);
      if (used == w.size()) v.push_back(x);
    } catch (const std::exception&) {
    }
  }
  return v;
}

}  // namespace tvn::test
