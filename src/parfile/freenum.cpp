// Numbers that the reader takes from the rest of a line: the free-format
// values of a text. This is the one place where the reader turns text into
// numbers; a value that cannot be read is reported to the caller, which stops
// with a parse error that quotes the line.
#include "common/freeread.h"
#include "parfile/parfile.h"

namespace tvn {

namespace {

NumStatus num_status(ReadStatus s) {
  switch (s) {
    case ReadStatus::ok:
      return NumStatus::ok;
    case ReadStatus::end:
      return NumStatus::end;
    default:
      return NumStatus::malformed;  // a bad or a null value
  }
}

}  // namespace

NumStatus free_int(std::string_view text, int32_t& value) {
  FreeReader r(text);
  return num_status(r.next(value));
}

NumStatus free_real(std::string_view text, double& value) {
  FreeReader r(text);
  return num_status(r.next(value));
}

NumStatus free_ints(std::string_view text, int32_t* values, int n) {
  FreeReader r(text);
  for (int k = 0; k < n; ++k) {
    const NumStatus st = num_status(r.next(values[k]));
    if (st != NumStatus::ok) return st;
  }
  return NumStatus::ok;
}

}  // namespace tvn
