// Lock annotations for clang's -Wthread-safety, and a mutex that carries them. With other
// compilers the annotations are empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

// std::mutex with the capability annotation; usable with std::unique_lock and
// std::condition_variable_any.
class CAPABILITY("mutex") mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() THREAD_ANNOTATION(try_acquire_capability(true)) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// Holds a `mutex` for a scope.
class SCOPED_CAPABILITY lockGuard {
 public:
  explicit lockGuard(mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~lockGuard() RELEASE() { m_.unlock(); }
  lockGuard(const lockGuard&) = delete;
  lockGuard& operator=(const lockGuard&) = delete;

 private:
  mutex& m_;
};

// Holds a `mutex` for a scope and can give it up and take it back, as
// std::condition_variable_any's waits do; the annotations let clang follow it.
class SCOPED_CAPABILITY uniqueLock {
 public:
  explicit uniqueLock(mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~uniqueLock() RELEASE() {
    if (held_) m_.unlock();
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    m_.unlock();
  }
  uniqueLock(const uniqueLock&) = delete;
  uniqueLock& operator=(const uniqueLock&) = delete;

 private:
  mutex& m_;
  bool held_ = true;
};

// Waits on `cv` until `pred` holds, `mu` being held by the caller's lockGuard across the call
// (the wait itself releases and retakes it).
template <class Pred>
void waitHeld(std::condition_variable_any& cv, mutex& mu, Pred pred) REQUIRES(mu) {
  std::unique_lock<mutex> lk(mu, std::adopt_lock);
  cv.wait(lk, pred);
  lk.release();
}

// The same, giving up at `until` (time_point::max(): never) or when `stop` fires; returns
// what `pred` last said.
template <class Pred>
bool waitHeldUntil(std::condition_variable_any& cv, mutex& mu,
                   std::chrono::steady_clock::time_point until, Pred pred,
                   std::stop_token stop = {}) REQUIRES(mu) {
  std::unique_lock<mutex> lk(mu, std::adopt_lock);
  bool held;
  if (until == std::chrono::steady_clock::time_point::max()) held = cv.wait(lk, stop, pred);
  else held = cv.wait_until(lk, stop, until, pred);
  lk.release();
  return held;
}
