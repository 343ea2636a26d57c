#include <cstdlib>
#include <new>

#include <unistd.h>

#include "app/driver.h"
#include "common/bigpages.h"

// The program's global allocation: malloc (aligned_alloc for over-aligned
// types), with huge pages advised for large blocks (the factor's arrays,
// fronts and sparse inverse). Release is free. Every form of new and delete
// is replaced, so that no block of one allocator is released by the other
// (the nothrow forms serve std::stable_sort's buffer, for one).
namespace {

void* allocate(std::size_t n, std::size_t align) noexcept {
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else {
    // aligned_alloc takes a size that is a multiple of the alignment
    const std::size_t m = (n + align - 1) / align * align;
    if (m >= n) p = std::aligned_alloc(align, m);
  }
  if (p && n >= tvn::big_block_bytes) tvn::advise_big_pages(p, n);
  return p;
}

// The throwing forms: the new handler is called until the block is had.
void* allocate_or_throw(std::size_t n, std::size_t align) {
  for (;;) {
    if (void* p = allocate(n, align)) return p;
    const std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

// The nothrow forms: as the throwing ones, a failure giving nullptr.
void* allocate_or_null(std::size_t n, std::size_t align) noexcept {
  try {
    return allocate_or_throw(n, align);
  } catch (...) {
    return nullptr;
  }
}

constexpr std::size_t plain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n, plain); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, plain); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, plain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, plain); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

// Threads that wait for work. The OpenMP runtime reads its wait policy once,
// as it loads (before main), and by default lets a waiting thread spin for a
// while: on a busy machine the spinning threads take the processors from the
// threads that have work, and a run on several threads takes many times its
// time on one. Unless the user chose a policy or a spin count, the program
// starts itself again at once, the same arguments, with waiting threads that
// sleep; where it cannot, it goes on with the runtime as it is.
namespace {

void sleep_while_waiting(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) return;
  if (setenv("OMP_WAIT_POLICY", "passive", 0) != 0) return;
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  sleep_while_waiting(argv);
  return tvn::tavrin_main(argc, argv);
}
