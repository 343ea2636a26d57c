// The remembered positions of the pairs of every subject's equations in the
// factor's pattern (see hinted_pos).
#include <algorithm>
#include <vector>

#include "common/numbers.h"
#include "mme/mme_internal.h"

namespace tvn::mme {

int32_t pair_hint_width = 0;
const factor_t* pair_hint_pattern = nullptr;

namespace {
std::vector<int64_t> hints;
int32_t hint_subjects = 0;
size_t hint_stride = 0;
// more bytes than this: every pass searches
constexpr size_t hint_limit = size_t{1} << 29;

// The pattern the remembered positions were found in.
struct pattern_copy_t {
  bool valid = false;
  int32_t nrows = 0;
  std::vector<int64_t> ixvec1, ixvec2;
  std::vector<int32_t> ixsub;
};
pattern_copy_t found_in;

template <class T>
bool same(const std::vector<T>& a, const Vec<T>& b) {
  const size_t n = b.allocated() ? static_cast<size_t>(b.size()) : 0;
  return a.size() == n && (n == 0 || std::equal(a.begin(), a.end(), b.data()));
}

template <class T>
void copy(std::vector<T>& a, const Vec<T>& b) {
  if (b.allocated()) a.assign(b.data(), b.data() + b.size());
  else a.clear();
}

bool found_in_pattern(const factor_t& f) {
  const auto& c = found_in;
  return c.valid && c.nrows == f.nrows && same(c.ixvec1, f.ixvec1) && same(c.ixvec2, f.ixvec2) &&
         same(c.ixsub, f.ixsub);
}
}  // namespace

void prepare_pair_hints() {
  const int32_t ns = numbers.nsubject, w = numbers.maxnrgg;
  if (ns == hint_subjects && w == pair_hint_width && !hints.empty()) return;
  const size_t stride = w > 1 ? static_cast<size_t>(w) * (w - 1) / 2 : 0;
  hints.clear();
  hints.shrink_to_fit();
  found_in = pattern_copy_t{};
  hint_subjects = ns;
  pair_hint_width = w;
  hint_stride = stride;
  if (ns < 1 || stride == 0 || stride * static_cast<size_t>(ns) * sizeof(int64_t) > hint_limit) {
    hint_stride = 0;
    return;
  }
  hints.assign(stride * static_cast<size_t>(ns), 0);
}

int64_t* pair_hints(int32_t s) {
  if (hint_stride == 0 || s < 1 || s > hint_subjects) return nullptr;
  return hints.data() + static_cast<size_t>(s - 1) * hint_stride;
}

void prefetch_pairs(const factor_t& f, const double* values, int32_t s) {
  if (&f != pair_hint_pattern) return;
  const int64_t* h = pair_hints(s);
  if (!h) return;
  for (size_t k = 0; k < hint_stride; ++k)
    if (h[k] > 0) __builtin_prefetch(values + (h[k] - 1));
}

pair_hints_in::pair_hints_in(const factor_t& f) {
  prepare_pair_hints();
  if (hint_stride == 0) return;
  if (!found_in_pattern(f)) {
    // another pattern: what is remembered is forgotten, the pattern kept
    // to tell it from the next
    std::fill(hints.begin(), hints.end(), int64_t{0});
    auto& c = found_in;
    c.nrows = f.nrows;
    copy(c.ixvec1, f.ixvec1);
    copy(c.ixvec2, f.ixvec2);
    copy(c.ixsub, f.ixsub);
    c.valid = true;
  }
  pair_hint_pattern = &f;
}

pair_hints_in::~pair_hints_in() { pair_hint_pattern = nullptr; }

}  // namespace tvn::mme
