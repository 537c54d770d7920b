// The process-wide thread pool that encodes segments for every stream of lame_enc.so.
//
// The pool exists only while some stream holds a PoolLease: the lease that is released last
// stops and joins the threads, so no thread of this library outlives its last stream (the
// adapters load and unload the library for every file).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace lame_enc {

class WorkerPool {
 public:
  // A task runs with `true` on a pool thread, or with `false` on the thread that drops it.
  using Task = std::function<void(bool run)>;

  explicit WorkerPool(unsigned threads);
  ~WorkerPool();  // joins the threads; queued tasks are dropped
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Tasks start in submission order, whatever their owner.
  void Submit(const void* owner, Task task);
  // Drops the tasks of `owner` that have not started. Running ones are left to finish.
  void Drop(const void* owner);

 private:
  void Work();
  void Stop();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                           // guarded by mutex_
  std::deque<std::pair<const void*, Task>> queue_;  // guarded by mutex_
  std::vector<std::thread> threads_;
};

// Threads of the pool: SONNETRIX_LAME_THREADS (1..64, for tests and benchmarks) or the number of
// cores.
unsigned PoolThreads();

// Shares the one pool; the first lease starts it, the last one stops it (in its destructor, on the
// releasing thread). A lease must outlive every task it submitted.
class PoolLease {
 public:
  PoolLease();
  ~PoolLease();
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;
  WorkerPool& pool() const { return *pool_; }

 private:
  WorkerPool* pool_;
};

}  // namespace lame_enc
