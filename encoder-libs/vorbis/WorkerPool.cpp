/*
 * Runs queued tasks on a fixed set of pthreads and shares one such pool across the process by
 * counting its users. Submit appends a task under the mutex and wakes a thread; Work takes the
 * oldest and runs it with the mutex released. Tasks still queued at Drop or destruction are called
 * with false instead.
 */
#include "WorkerPool.h"

#include <unistd.h>

namespace vorbis_lib {
namespace {

pthread_mutex_t g_poolMutex = PTHREAD_MUTEX_INITIALIZER;
WorkerPool* g_pool = nullptr;  // guarded by g_poolMutex
unsigned g_poolUsers = 0;      // guarded by g_poolMutex

}  // namespace

WorkerPool::~WorkerPool() {
  {
    Lock lock(mutex_);
    // Set under the mutex, so a worker about to wait cannot miss the broadcast.
    stopping_ = true;
  }
  pthread_cond_broadcast(&wake_);
  for (size_t i = 0; i < threads_.size(); ++i) pthread_join(threads_[i], nullptr);
  for (size_t i = 0; i < queue_.size(); ++i) queue_[i].function(queue_[i].argument, false);
  pthread_cond_destroy(&wake_);
  pthread_mutex_destroy(&mutex_);
}

bool WorkerPool::Start(unsigned threads) {
  if (!threads_.Reserve(threads)) return false;
  for (unsigned i = 0; i < threads; ++i) {
    pthread_t thread;
    // A failed creation keeps the threads already running: 3 started out of 8 make a pool of 3.
    if (pthread_create(&thread, nullptr, &WorkerPool::Main, this) != 0) break;
    threads_.Push(thread);
  }
  return !threads_.empty();
}

void* WorkerPool::Main(void* pool) {
  static_cast<WorkerPool*>(pool)->Work();
  return nullptr;
}

void WorkerPool::Submit(Task task) {
  bool queued;
  {
    Lock lock(mutex_);
    queued = queue_.Push(task);
  }
  if (queued) {
    pthread_cond_signal(&wake_);
  } else {
    task.function(task.argument, true);
  }
}

void WorkerPool::Drop(const void* owner) {
  Array<Task> dropped;
  {
    Lock lock(mutex_);
    size_t kept = 0;
    for (size_t i = 0; i < queue_.size(); ++i) {
      // Dropped tasks that cannot be remembered stay queued: they run later, harmlessly.
      if (queue_[i].owner == owner && dropped.Push(queue_[i])) continue;
      // Compacts in place and keeps the order: dropping A from A B A C leaves B C, with kept at 2.
      queue_[kept++] = queue_[i];
    }
    queue_.Truncate(kept);
  }
  // Called after unlocking, since a callback that used the pool would deadlock on the held mutex.
  for (size_t i = 0; i < dropped.size(); ++i) dropped[i].function(dropped[i].argument, false);
}

void WorkerPool::Work() {
  for (;;) {
    Task task;
    {
      Lock lock(mutex_);
      while (!stopping_ && queue_.empty()) pthread_cond_wait(&wake_, &mutex_);
      // Tested before the queue is read, so leftover tasks stay for the destructor.
      if (stopping_) return;
      task = queue_[0];
      queue_.EraseFront(1);
    }
    task.function(task.argument, true);
  }
}

unsigned PoolThreads() {
  if (const char* text = std::getenv("SONNETRIX_VORBIS_THREADS")) {
    const long threads = std::strtol(text, nullptr, 10);
    // "0", "65" and "abc" (parsed as 0) all fall through to the core count.
    if (threads >= 1 && threads <= 64) return static_cast<unsigned>(threads);
  }
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores >= 1 ? static_cast<unsigned>(std::min(cores, 64L)) : 1u;
}

WorkerPool* AcquirePool() {
  Lock lock(g_poolMutex);
  if (g_pool == nullptr) {
    WorkerPool* pool = New<WorkerPool>();
    if (pool == nullptr) return nullptr;
    if (!pool->Start(PoolThreads())) {
      Delete(pool);
      return nullptr;
    }
    // Published only once started, so after a failure the next call tries afresh.
    g_pool = pool;
  }
  ++g_poolUsers;
  return g_pool;
}

void ReleasePool() {
  WorkerPool* last = nullptr;
  {
    Lock lock(g_poolMutex);
    if (--g_poolUsers == 0) last = std::exchange(g_pool, nullptr);
  }
  Delete(last);  // joins the threads outside the lock, so a new stream need not wait for that
}

}  // namespace vorbis_lib
