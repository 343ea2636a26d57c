// The remembered positions of the pairs of every subject's equations in the
// factor's pattern (see hinted_pos).
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/messages.h"
#include "common/numbers.h"
#include "mme/mme_internal.h"

namespace tvn::mme {

int32_t pair_hint_width = 0;
const factor_t* pair_hint_pattern = nullptr;

namespace {
// The positions of all subjects, zero where none is known yet (cleared by
// the team: their pages are first touched by several threads).
std::unique_ptr<int64_t[]> hints;
size_t hint_count = 0;
bool hints_zero = false;  // no pass has written them since they were cleared
int32_t hint_subjects = 0;
size_t hint_stride = 0;
// more bytes than this: every pass searches
constexpr size_t hint_limit = size_t{1} << 29;

// Bytes of the pattern compared or copied by the team in chunks of this many.
constexpr size_t team_chunk = size_t{1} << 18;

// One array of the pattern and the copy it is compared with or copied to.
struct span_pair {
  unsigned char* copy;
  const unsigned char* pattern;
  size_t bytes;
};

// f(copy, pattern, length) for the chunks of all the spans, shared among the
// team at one meeting (outside a parallel region, and when there are two or
// more chunks).
template <class F>
void by_chunks(const std::vector<span_pair>& spans, F&& f) {
  std::vector<span_pair> chunks;
  for (const auto& s : spans)
    for (size_t at = 0; at < s.bytes; at += team_chunk)
      chunks.push_back({s.copy + at, s.pattern ? s.pattern + at : nullptr, std::min(team_chunk, s.bytes - at)});
  const auto nch = static_cast<int64_t>(chunks.size());
#pragma omp parallel for schedule(static) if (nch >= 2 && !omp_in_parallel())
  for (int64_t c = 0; c < nch; ++c) {
    const span_pair& x = chunks[static_cast<size_t>(c)];
    f(x.copy, x.pattern, x.bytes);
  }
}

// A copy of an array of the pattern (made and compared by the team).
template <class T>
struct array_copy {
  std::unique_ptr<T[]> data;
  size_t n = 0;

  // Its bytes beside those of b; false when b has another size.
  bool pair(const Vec<T>& b, std::vector<span_pair>& spans) const {
    const size_t m = b.allocated() ? static_cast<size_t>(b.size()) : 0;
    if (m != n) return false;
    if (n > 0)
      spans.push_back({reinterpret_cast<unsigned char*>(data.get()), reinterpret_cast<const unsigned char*>(b.data()),
                       n * sizeof(T)});
    return true;
  }
  // Room for a copy of b, its bytes beside those of b.
  void take(const Vec<T>& b, std::vector<span_pair>& spans) {
    data.reset();
    n = b.allocated() ? static_cast<size_t>(b.size()) : 0;
    if (n == 0) return;
    alloc_or_stop("pattern copy", [&] { data.reset(new T[n]); });
    pair(b, spans);
  }
};

// The pattern the remembered positions were found in.
struct pattern_copy_t {
  bool valid = false;
  int32_t nrows = 0;
  array_copy<int64_t> ixvec1, ixvec2;
  array_copy<int32_t> ixsub;
};
pattern_copy_t found_in;

bool found_in_pattern(const factor_t& f) {
  const auto& c = found_in;
  std::vector<span_pair> spans;
  if (!(c.valid && c.nrows == f.nrows && c.ixvec1.pair(f.ixvec1, spans) && c.ixvec2.pair(f.ixvec2, spans) &&
        c.ixsub.pair(f.ixsub, spans)))
    return false;
  int differ = 0;
  by_chunks(spans, [&](const unsigned char* x, const unsigned char* y, size_t len) {
    if (std::memcmp(x, y, len) != 0) {
#pragma omp atomic write
      differ = 1;
    }
  });
  return differ == 0;
}

// f's pattern copied as the one the positions are found in.
void copy_pattern(const factor_t& f) {
  auto& c = found_in;
  c.valid = false;
  c.nrows = f.nrows;
  std::vector<span_pair> spans;
  c.ixvec1.take(f.ixvec1, spans);
  c.ixvec2.take(f.ixvec2, spans);
  c.ixsub.take(f.ixsub, spans);
  by_chunks(spans, [](unsigned char* x, const unsigned char* y, size_t len) { std::memcpy(x, y, len); });
  c.valid = true;
}

// The positions of every subject cleared (taken first when there are none).
void zero_hints() {
  if (!hints) alloc_or_stop("pair hints", [&] { hints.reset(new int64_t[hint_count]); });
  auto* x = reinterpret_cast<unsigned char*>(hints.get());
  by_chunks({{x, nullptr, hint_count * sizeof(int64_t)}},
            [](unsigned char* at, const unsigned char*, size_t len) { std::memset(at, 0, len); });
  hints_zero = true;
}
}  // namespace

void prepare_pair_hints() {
  const int32_t ns = numbers.nsubject, w = numbers.maxnrgg;
  if (ns == hint_subjects && w == pair_hint_width && hints) return;
  const size_t stride = w > 1 ? static_cast<size_t>(w) * (w - 1) / 2 : 0;
  hints.reset();
  hint_count = 0;
  found_in = pattern_copy_t{};
  hint_subjects = ns;
  pair_hint_width = w;
  hint_stride = stride;
  if (ns < 1 || stride == 0 || stride * static_cast<size_t>(ns) * sizeof(int64_t) > hint_limit) {
    hint_stride = 0;
    return;
  }
  hint_count = stride * static_cast<size_t>(ns);
  zero_hints();
}

int64_t* pair_hints(int32_t s) {
  if (hint_stride == 0 || s < 1 || s > hint_subjects) return nullptr;
  return hints.get() + static_cast<size_t>(s - 1) * hint_stride;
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
    if (!hints_zero) zero_hints();
    copy_pattern(f);
  }
  hints_zero = false;
  pair_hint_pattern = &f;
}

pair_hints_in::~pair_hints_in() { pair_hint_pattern = nullptr; }

}  // namespace tvn::mme
