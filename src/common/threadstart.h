// The threads of the run, started as it starts. The OpenMP runtime ends the
// process (exit(), with only its own line on the error output) when it
// cannot create the threads of a parallel region: under a limit on the
// processes of the user ("ulimit -u") or on memory for their stacks. The
// count is tried first with threads of the runtime's stack size; a count
// that cannot be had falls back to the threads that could be started, said
// with the reason and the limit, and the runtime's team is started at once
// at that count (results do not depend on the thread count).
#pragma once

#include <cstdint>

namespace tvn {

// nthread: the count set by set_threads; on return the count the run uses
// (set again when it falls back).
void start_threads(int32_t& nthread);

}  // namespace tvn
