// Whether a record file is whole: every record framed by equal leading and
// trailing byte counts up to the end of the file. The saved orderings and
// structures are optional caches; a damaged one is passed over (and built
// anew) instead of stopping the run, as the record reader would.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace tvn::ordering_detail {

inline bool records_intact(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  const int64_t size = static_cast<int64_t>(f.tellg());
  int64_t pos = 0;
  while (pos < size) {
    bool more = true, first = true;
    while (more) {
      int32_t h = 0, t = 0;
      if (size - pos < 8) return false;
      f.seekg(pos);
      if (!f.read(reinterpret_cast<char*>(&h), 4) || h == INT32_MIN) return false;
      const int64_t len = h < 0 ? -static_cast<int64_t>(h) : h;
      if (len + 8 > size - pos) return false;
      f.seekg(pos + 4 + len);
      if (!f.read(reinterpret_cast<char*>(&t), 4)) return false;
      if (t != (first ? len : -len)) return false;
      pos += len + 8;
      more = h < 0;
      first = false;
    }
  }
  return true;
}

}  // namespace tvn::ordering_detail
