// Checks of the files the relationship-inverse set-up writes for later use
// ("nrminverse.bin" family, "inbreed.bin") before they are used: the framing
// of every record, indices and the checksum of the contents, so that a
// damaged file is rebuilt (or passed over) rather than used.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/recfile.h"
#include "relinv/relinv_internal.h"

namespace tvn::relinv {

// The digest is not started here, so the caller decides from where the checksum covers the
// contents. The reader must stand just before the record of the diagonal.
bool nrm_elements_sound(RecReader& r, int32_t nanim, int32_t nnrm, uint64_t checksum, std::string& why) {
  if (!r.next() || r.left() != 8 * static_cast<size_t>(nanim)) {
    why = "the record of the diagonal does not hold " + std::to_string(nanim) + " values";
    return false;
  }
  for (int32_t e = 1; e <= nnrm; ++e) {
    // Two 4-byte indices and 8 further bytes; the latter are not looked at here and are covered by
    // the checksum alone.
    if (!r.next() || r.left() != 16) {
      why = "element record " + std::to_string(e) + " is missing or of the wrong length";
      return false;
    }
    const int32_t col = r.get<int32_t>(), row = r.get<int32_t>();
    // With row >= col and row <= nanim, col needs no upper test of its own. Row 2, column 3 is
    // turned away.
    if (col < 1 || row < col || row > nanim) {
      why = "element " + std::to_string(e) + " at row " + std::to_string(row) + ", column " +
            std::to_string(col) + " lies outside the lower triangle of " + std::to_string(nanim) + " animals";
      return false;
    }
  }
  if (!r.eof()) {
    why = "records follow the last element";
    return false;
  }
  if (r.digest() != checksum) {
    why = "the checksum of its contents does not match";
    return false;
  }
  return true;
}

}  // namespace tvn::relinv

namespace tvn {

// Counts the bytes ahead of the checksum in the first record: for 3 pedigrees 4 + 8 + 12 + 8 = 32.
uint64_t inbreed_checksum_offset(int32_t npeds) {
  return 4 + 8 + 4 * static_cast<uint64_t>(std::max(npeds, 0)) + 8;
}

// fingerprint is set before the checksum is compared, so it may have changed even when the result
// is false.
bool inbreed_file_whole(const std::string& name, uint64_t& fingerprint, std::string& why) {
  try {
    RecReader r(name);
    r.set_tolerant(true);
    if (!r.next() || r.left() < 8) {
      why = "its first record is too short";
      return false;
    }
    const int32_t npeds = r.get<int32_t>();
    r.get<int32_t>();
    // The 16 bytes are the fingerprint and the checksum. A negative count is caught first, as the
    // conversion to size_t would make it huge.
    if (npeds < 0 || r.left() != 4 * static_cast<size_t>(npeds) + 16) {
      why = "its first record does not hold the counts, the fingerprint and the checksum";
      return false;
    }
    r.skip_bytes(4 * static_cast<size_t>(npeds));
    fingerprint = static_cast<uint64_t>(r.get<int64_t>());
    const auto sum = static_cast<uint64_t>(r.get<int64_t>());
    // Started after the first record, which holds the checksum itself; the loop then runs through
    // the remaining records.
    r.start_digest();
    while (r.next()) {
    }
    if (r.digest() != sum) {
      why = "the checksum of its contents does not match";
      return false;
    }
    return true;
  } catch (const RecDamage& d) {
    why = d.what();
    return false;
  }
}

// Wholeness comes first, so a differing fingerprint is reported only for a file whose contents
// match their checksum.
bool inbreed_file_sound(const std::string& name, uint64_t fingerprint, std::string& why) {
  uint64_t stamp = 0;
  if (!inbreed_file_whole(name, stamp, why)) return false;
  if (stamp != fingerprint) {
    why = "it was written for another pedigree";
    return false;
  }
  return true;
}

}  // namespace tvn
