/*
 * Parses an average-information matrix file line by line through one LineReader, whose position is
 * the state the methods share. read_head must come first, because it sets the heading flag by
 * which skip_head finds the line after the head again. read_elements starts wherever the reader
 * stands and, on success, leaves it just after the last element line.
 */
#include "common/aifile.h"

#include <algorithm>

#include "common/freeread.h"
#include "common/packed.h"

namespace tvn {

int AiFileReader::open(const std::string& name) { return in_.open(name); }

bool AiFileReader::read_head() {
  std::string line;
  if (!in_.next(line)) return false;
  heading_ = line.starts_with("#");
  if (!heading_) return FreeReader(line).next(logl_) == ReadStatus::ok;
  if (!in_.next(line)) return false;
  FreeReader r(line);
  return r.next(logl_) == ReadStatus::ok && r.next(n_) == ReadStatus::ok;
}

void AiFileReader::skip_head() {
  in_.rewind();
  std::string line;
  for (int k = heading_ ? 2 : 1; k > 0 && in_.next(line); --k) {
  }
}

bool AiFileReader::pair_of(const std::string& line, int32_t& i, int32_t& j) const {
  FreeReader r(line);
  return r.next(i) == ReadStatus::ok && r.next(j) == ReadStatus::ok;
}

bool AiFileReader::read_elements(int32_t n, std::vector<double>& a, AiFault& fault) {
  fault = AiFault{};
  // Order 3 gives 3 * 4 / 2 = 6 elements; a negative n counts as 0, so no line is read and a ends
  // up empty.
  const int64_t ne = static_cast<int64_t>(std::max(n, 0)) * (std::max(n, 0) + 1) / 2;
  a.assign(static_cast<size_t>(ne), 0.0);
  std::vector<bool> given(static_cast<size_t>(ne), false);
  std::string line;
  for (int64_t e = 0; e < ne; ++e) {
    int32_t i = 0, j = 0;
    double v = 0;
    bool ok = in_.next(line);
    if (ok) {
      FreeReader r(line);
      ok = r.next(i) == ReadStatus::ok && r.next(j) == ReadStatus::ok && r.next(v) == ReadStatus::ok;
    }
    // Set before the checks, so a fault on the third element line reports 2 lines read.
    fault.read = e;
    if (!ok) {
      // the first element, row by row, that no line has given yet
      fault.kind = AiFault::Kind::unreadable;
      fault.i = fault.j = 0;
      for (int32_t r = 1; r <= n && fault.i == 0; ++r)
        for (int32_t c = r; c <= n; ++c)
          if (!given[static_cast<size_t>(ihmssf(r, c, n) - 1)]) {
            fault.i = r;
            fault.j = c;
            break;
          }
      return false;
    }
    fault.i = i;
    fault.j = j;
    if (i < 1 || j < 1 || i > n || j > n) {
      fault.kind = AiFault::Kind::outside;
      return false;
    }
    // ihmssf counts from 1: with n = 3, element (2, 3) is fifth by rows and goes to index 4.
    const size_t p = static_cast<size_t>(ihmssf(i, j, n) - 1);
    if (given[p]) {
      fault.kind = AiFault::Kind::twice;
      return false;
    }
    given[p] = true;
    a[p] = v;
  }
  fault = AiFault{};
  fault.read = ne;
  return true;
}

}  // namespace tvn
