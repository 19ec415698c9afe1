// src/frame/spinlock.h -- a short lock for the library-wide texts and tables.
//
// Held only around copying a few hundred bytes, so a spin on an atomic flag is enough and
// needs nothing from the platform (the library's settings exist before ZovAttach).
#pragma once
#include <atomic>

namespace zov {

class SpinGuard {
 public:
  explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~SpinGuard() { flag_.clear(std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  std::atomic_flag& flag_;
};

}  // namespace zov
