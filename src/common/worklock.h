// The lock of the working directory: one run at a time writes its files
// there. The lock is a file created exclusively, holding the process number
// of its run; a lock left by a process that no longer runs is taken over.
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

}  // namespace tvn
