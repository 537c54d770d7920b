// The process-wide thread pool that encodes segments for every stream of vorbis.so, and nothing
// else.
//
// The pool exists only while some stream holds a lease: the lease released last stops and joins
// the threads, so no thread of this library outlives its last stream (the adapters load and unload
// the library for every file). Plain pthreads: the library links no C++ runtime.
#pragma once

#include <pthread.h>

#include "Memory.h"

namespace vorbis_lib {

// Runs with `run` true on a pool thread, or false on the thread that drops it unstarted.
struct Task {
  void (*function)(void* argument, bool run);
  void* argument;
  const void* owner;
};

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool();  // joins the threads; tasks not started are dropped
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts up to `threads` threads; false when not even one could be started.
  bool Start(unsigned threads);
  // Tasks start in submission order, whatever their owner. When the queue cannot grow (memory is
  // short) the task runs at once on the calling thread: slower, never lost.
  void Submit(Task task);
  // Drops the tasks of `owner` that have not started; running ones are left to finish.
  void Drop(const void* owner);

 private:
  static void* Main(void* pool);
  void Work();

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake_ = PTHREAD_COND_INITIALIZER;
  bool stopping_ = false;  // guarded by mutex_
  Array<Task> queue_;      // guarded by mutex_
  Array<pthread_t> threads_;
};

// Threads of the pool: SONNETRIX_VORBIS_THREADS (1..64, for tests and benchmarks) or the number of
// cores.
unsigned PoolThreads();

// A share of the one pool. Acquire starts it if needed and returns nullptr when it cannot (no
// memory, no thread); Release on the last share stops it on the calling thread. Every task a
// holder submitted must have finished or been dropped before it releases.
WorkerPool* AcquirePool();
void ReleasePool();

}  // namespace vorbis_lib
