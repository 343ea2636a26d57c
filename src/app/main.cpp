#include <cstdlib>
#include <new>

#include "app/driver.h"
#include "common/bigpages.h"

// The program's global allocation: malloc, with huge pages advised for large
// blocks (the factor's arrays, fronts and sparse inverse). Release is free.
void* operator new(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) {
      if (n >= tvn::big_block_bytes) tvn::advise_big_pages(p, n);
      return p;
    }
    const std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) { return tvn::tavrin_main(argc, argv); }
