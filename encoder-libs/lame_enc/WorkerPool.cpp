/*
 * Runs queued tasks on a set of threads shared by the streams of the process. A worker calls a
 * task with true; Drop and Stop call those still queued with false, so a submitter waiting for its
 * task is released either way. The first PoolLease creates the pool and the last one to go takes
 * it down.
 */
#include "WorkerPool.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace lame_enc {
namespace {

std::mutex g_poolMutex;
std::unique_ptr<WorkerPool> g_pool;  // guarded by g_poolMutex
unsigned g_poolUsers = 0;            // guarded by g_poolMutex

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    Stop();  // join what started before rethrowing
    throw;
  }
}

WorkerPool::~WorkerPool() {
  Stop();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  for (auto& [owner, task] : queue_) task(false);
  queue_.clear();
}

void WorkerPool::Submit(const void* owner, Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(owner, std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::Drop(const void* owner) {
  std::vector<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->first == owner) {
        dropped.push_back(std::move(it->second));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Runs after the lock is released, so workers are not held up. A task a worker has already taken
  // is not found here; ~Segmenter waits for those.
  for (Task& task : dropped) task(false);
}

void WorkerPool::Work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over a non-empty queue; Stop settles the remainder after the join.
      if (stopping_) return;
      task = std::move(queue_.front().second);
      queue_.pop_front();
    }
    task(true);
  }
}

unsigned PoolThreads() {
  if (const char* text = std::getenv("SONNETRIX_LAME_THREADS")) {
    const long threads = std::strtol(text, nullptr, 10);
    // Text without a number parses as 0 and, like 65, falls through to the hardware count.
    if (threads >= 1 && threads <= 64) return static_cast<unsigned>(threads);
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

PoolLease::PoolLease() {
  std::lock_guard lock(g_poolMutex);
  if (!g_pool) g_pool = std::make_unique<WorkerPool>(PoolThreads());
  // Counted only once the pool exists, so a throwing constructor leaves the count unchanged.
  ++g_poolUsers;
  pool_ = g_pool.get();
}

PoolLease::~PoolLease() {
  std::unique_ptr<WorkerPool> last;
  {
    std::lock_guard lock(g_poolMutex);
    if (--g_poolUsers == 0) last = std::move(g_pool);
  }
  // `last` joins its threads here, outside the lock, so a new stream need not wait for that.
}

}  // namespace lame_enc
