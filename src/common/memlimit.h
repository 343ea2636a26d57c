// Memory limits of the process and the address space its threads take.
//
// A batch system bounds a job by the address-space limits of the process
// (RLIMIT_AS, RLIMIT_DATA; the latter counts private writable mappings) or by
// the memory of its control group (memory.max of cgroup v2,
// memory.limit_in_bytes of v1). OpenBLAS maps one work buffer of
// `blas_buffer_bytes` for each thread of its count as it loads and for every
// call that runs at the same time as another, and waits for ever when such a
// mapping fails: under an address-space limit the executable loads the
// library with one thread (`app/main.cpp`), and `set_threads` takes no more
// threads than the limit leaves room for, their buffers mapped at once.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

// What OpenBLAS maps for one buffer (Debian's build: 128 MB), and what a
// further thread takes besides: its stack and its arena of the C library's
// allocator.
inline constexpr int64_t blas_buffer_bytes = int64_t{128} << 20;
inline constexpr int64_t thread_extra_bytes = int64_t{72} << 20;
// The least address space a run needs to start: the program with its
// libraries loaded with one thread (about 190 MB) and the arrays of the
// set-up of the smallest analysis (about 480 MB in all).
inline constexpr int64_t start_bytes = int64_t{512} << 20;

struct memory_limit {
  int64_t bytes = 0;  // 0: none
  std::string what;   // the limit that applies, as named in messages
};

// The least of the soft limits RLIMIT_AS and RLIMIT_DATA (none: bytes 0).
memory_limit address_space_limit();
// The least of the address-space limits and the control group's limit.
memory_limit least_memory_limit();
// The address space mapped now (VmSize), 0 where not known.
int64_t address_space_used();
// The most of `request` threads whose buffers, stacks and arenas fit within
// the address-space limit beside what is mapped now (at least 1; the request
// itself when no limit applies).
int32_t threads_within_limit(int32_t request);
// Under an address-space limit: maps now the work buffers of OpenBLAS that
// nthread threads calling it at once take, so that no later call waits for
// a mapping that fails. No effect without a limit.
void premap_blas_buffers(int32_t nthread);

}  // namespace tvn
