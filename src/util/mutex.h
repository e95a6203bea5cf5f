// The mutex, scoped lock and condition variable that shared state is
// guarded with, annotated so that clang's -Wthread-safety checks every
// access to a GUARDED_BY member and every REQUIRES contract at compile
// time (libstdc++'s own std::mutex carries no annotations). With another
// compiler the annotations vanish and these are thin wrappers of std::mutex
// and std::condition_variable. Thread-safe, as the standard types are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BRENLOW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRENLOW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BRENLOW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRENLOW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BRENLOW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BRENLOW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BRENLOW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BRENLOW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BRENLOW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BRENLOW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRENLOW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRENLOW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BRENLOW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) BRENLOW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BRENLOW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace brenlow {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction; Unlock and Lock let go of
// it for a while in between (to call out without holding it).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable whose waits name the Mutex they release and take
// back, so that the analysis knows it is held on either side.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Returns false when `deadline` came first.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d);
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace brenlow
