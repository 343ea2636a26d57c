// Numbers and texts: the numbers of a text read free-format (every
// blank-separated word that reads whole as a number, the other words passed
// over), a number as text that reads back exactly.
#pragma once

#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace tvn::test {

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

// The text of x with 17 significant digits: read back, the same number.
inline std::string text17(double x) {
  std::ostringstream s;
  s.precision(17);
  s << x;
  return s.str();
}

// The numbers of each line of a file that has some (comments and "VAR"
// headers passed over; words within a line dropped).
inline std::vector<std::vector<double>> rows_of(const std::string& text) {
  std::vector<std::vector<double>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos || line[b] == '#' || line.compare(b, 3, "VAR") == 0) continue;
    std::vector<double> v = numbers_of_text(line);
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

}  // namespace tvn::test
