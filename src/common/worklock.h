// The lock of the working directory: one run at a time writes its files
// there. The lock is a file created exclusively, holding the process number
// of its run; a lock left by a process that no longer runs is taken over.
//
// The stops by signal: SIGTERM and SIGINT (a batch system's time limit,
// Ctrl-C) end the run through a handler that removes the ".part" files being
// written and the lock, writes the stop on the screen and the log and exits
// with 128 + the signal's number. The handler only calls unlink(2), open(2),
// write(2) and _exit(2) on names held in fixed storage (set before the
// handler may need them), so that it works on whichever thread the signal
// comes, in a parallel region or in BLAS. SIGXFSZ is ignored: a write beyond
// the limit on the size of files fails (EFBIG) and stops the run as a full
// disk does. A library that calls exit() before the run's end (the thread
// runtime when it cannot start its threads) leaves the directory as the
// handler does, with a line on the log.
#pragma once

#include <string>

namespace tvn {

class WorkLock {
 public:
  static constexpr const char* file = "TAVRIN.lock";

  WorkLock() = default;
  ~WorkLock() { release(); }
  WorkLock(const WorkLock&) = delete;
  WorkLock& operator=(const WorkLock&) = delete;

  // Takes the lock; stops the run when another run holds it or the lock
  // file cannot be created.
  void take();
  // Removes the lock file when this run holds it.
  void release() noexcept;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Installs the handler of SIGTERM and SIGINT, ignores SIGXFSZ and sets the
// hook at exit(); log: the name of the log file. Called once at the start of
// the run, after the program has started itself again (main.cpp).
void install_stop_signals(const std::string& log);

// The ".part" files being written, for the handler: part_live before the
// file is created, part_created once the creation is done or failed,
// part_gone once it is renamed or removed (the run never changes its
// working directory, so relative names stay right). A name that finds no
// room (more files open at once than the handler holds) is not removed by a
// signal. Once a stop by signal is under way, part_live does not return:
// the handler ends the process.
void part_live(const std::string& name) noexcept;
void part_created() noexcept;
void part_gone(const std::string& name) noexcept;

// A stop by signal is under way: the other threads go no further in a stop
// of their own (await_signal_stop waits for the handler's end of the
// process), so that the screen and exit status are those of the signal.
bool stop_signalled() noexcept;
[[noreturn]] void await_signal_stop() noexcept;

}  // namespace tvn
