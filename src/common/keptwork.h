// Work memory a routine keeps from one call to the next. The passes of an
// iterate (assembly, factorisation, inverse, data passes) are made again at
// every iterate on blocks of the same sizes: work allocated afresh by every
// call is fresh pages each time, mapped and zeroed by the system at first
// touch. Kept, the work is memory used before.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace tvn {

// An array of n elements left unset, grown (contents dropped) when a call
// needs more, else kept as it is.
template <class T>
class kept_array {
 public:
  T* data() const { return p_.get(); }
  std::size_t size() const { return n_; }
  std::size_t bytes() const { return n_ * sizeof(T); }
  // Room for n elements; throws std::bad_alloc when the memory is not there.
  T* take(std::size_t n) {
    if (!try_take(n)) throw std::bad_alloc();
    return p_.get();
  }
  // The same, but false when the memory is not there (no room then).
  bool try_take(std::size_t n) {
    if (n > n_) {
      p_.reset();
      n_ = 0;
      p_.reset(new (std::nothrow) T[n]);
      if (!p_) return false;
      n_ = n;
    }
    return true;
  }

 private:
  std::unique_ptr<T[]> p_;
  std::size_t n_ = 0;
};

// The work of one routine, kept between its calls: while a lease on it
// lives the work is in use, and a call that finds it in use (a call within
// the call, or on another thread) works with work of its own. When the
// lease ends the work is given back if it holds more than `limit` bytes, so
// that a large analysis does not hold its blocks between the passes.
// Work: default-constructible, with bytes().
template <class Work>
class kept_work {
 public:
  explicit kept_work(std::size_t limit) : limit_(limit) {}

  class lease {
   public:
    explicit lease(kept_work& k) : k_(k), own_(!k.busy_.exchange(true)) {
      if (!own_) local_ = std::make_unique<Work>();
    }
    ~lease() {
      if (!own_) return;
      if (k_.work_.bytes() > k_.limit_) k_.work_ = Work{};
      k_.busy_.store(false);
    }
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    Work& work() { return own_ ? k_.work_ : *local_; }

   private:
    kept_work& k_;
    bool own_;
    std::unique_ptr<Work> local_;
  };

 private:
  Work work_;
  std::size_t limit_;
  std::atomic<bool> busy_{false};
};

}  // namespace tvn
