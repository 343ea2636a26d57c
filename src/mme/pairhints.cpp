// The remembered positions of the pairs of every subject's equations in the
// factor's pattern (see hinted_pos).
#include <vector>

#include "common/numbers.h"
#include "mme/mme_internal.h"

namespace tvn::mme {

int32_t pair_hint_width = 0;

namespace {
std::vector<int32_t> hints;
int32_t hint_subjects = 0;
size_t hint_stride = 0;
// more bytes than this: every pass searches
constexpr size_t hint_limit = size_t{1} << 29;
}  // namespace

void prepare_pair_hints() {
  const int32_t ns = numbers.nsubject, w = numbers.maxnrgg;
  if (ns == hint_subjects && w == pair_hint_width && !hints.empty()) return;
  const size_t stride = w > 1 ? static_cast<size_t>(w) * (w - 1) / 2 : 0;
  hints.clear();
  hints.shrink_to_fit();
  hint_subjects = ns;
  pair_hint_width = w;
  hint_stride = stride;
  if (ns < 1 || stride == 0 || stride * static_cast<size_t>(ns) * sizeof(int32_t) > hint_limit) {
    hint_stride = 0;
    return;
  }
  hints.assign(stride * static_cast<size_t>(ns), -1);
}

int32_t* pair_hints(int32_t s) {
  if (hint_stride == 0 || s < 1 || s > hint_subjects) return nullptr;
  return hints.data() + static_cast<size_t>(s - 1) * hint_stride;
}

}  // namespace tvn::mme
