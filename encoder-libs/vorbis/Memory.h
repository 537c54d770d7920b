// Allocation helpers of vorbis.so, which links no C++ runtime (see vorbis.cpp): objects live in
// malloc'd storage, and arrays hold trivially copyable values only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <pthread.h>
#include <sys/mman.h>

namespace vorbis_lib {

// A T constructed in malloc'd storage, or nullptr when memory is short.
template <typename T, typename... Args>
T* New(Args&&... args) {
  void* memory = std::malloc(sizeof(T));
  return memory ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void Delete(T* object) {
  if (object == nullptr) return;
  object->~T();
  std::free(object);
}

template <typename T>
struct Deleter {
  void operator()(T* object) const { Delete(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter<T>>;

// ThreadSanitizer does not see mremap: a mapping moved onto pages another thread had used would
// carry that thread's accesses along, and the next write there would look like a race. Under it
// an Array's mapping grows by a copy to a fresh one.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kCopyOnGrow = true;
#else
inline constexpr bool kCopyOnGrow = false;
#endif

// A growable array on malloc, or on its own mapping once it reaches 64 KiB: large arrays grow by
// doubling, and on the heap each step would leave a hole that long streams fragment into resident
// memory, while a mapping grows in place (mremap) and goes back whole. Every growing call returns
// false, and changes nothing, when memory is short.
template <typename T>
class Array {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static constexpr size_t kMapBytes = size_t{64} << 10;
  static constexpr size_t kPage = 4096;

 public:
  Array() = default;
  ~Array() { Free(); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  bool Append(const T* values, size_t count) {
    if (!Reserve(size_ + count)) return false;
    if (count) std::memcpy(data_ + size_, values, count * sizeof(T));
    size_ += count;
    return true;
  }
  bool Push(const T& value) { return Append(&value, 1); }
  bool Reserve(size_t count) {
    if (count <= capacity_) return true;
    size_t capacity = std::max(count, 2 * capacity_);
    if (capacity > SIZE_MAX / 2 / sizeof(T)) return false;
    size_t bytes = capacity * sizeof(T);
    void* grown = nullptr;
    if (bytes >= kMapBytes) {
      bytes = (bytes + kPage - 1) / kPage * kPage;
      capacity = bytes / sizeof(T);
      if (mapped_ != 0 && !kCopyOnGrow) {
        grown = mremap(data_, mapped_, bytes, MREMAP_MAYMOVE);
      } else {
        grown = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown != MAP_FAILED && size_ != 0) std::memcpy(grown, data_, size_ * sizeof(T));
        if (grown != MAP_FAILED) Free();
      }
      if (grown == MAP_FAILED) return false;
      mapped_ = bytes;
    } else {
      grown = std::realloc(data_, bytes);
      if (grown == nullptr) return false;
    }
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
    return true;
  }
  // Removes the first `count` values (at most size()).
  void EraseFront(size_t count) {
    count = std::min(count, size_);
    if (count && count < size_) std::memmove(data_, data_ + count, (size_ - count) * sizeof(T));
    size_ -= count;
  }
  void Truncate(size_t count) { size_ = std::min(size_, count); }
  void Clear() { size_ = 0; }
  void Release() {
    Free();
    data_ = nullptr;
    size_ = capacity_ = mapped_ = 0;
  }
  void Swap(Array& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

 private:
  void Free() {
    if (mapped_ != 0) {
      munmap(data_, mapped_);
    } else {
      std::free(data_);
    }
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t mapped_ = 0;  // bytes mapped, or 0 when data_ is on the heap
};

using Bytes = Array<uint8_t>;

// A pthread mutex held for one scope.
class Lock {
 public:
  explicit Lock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~Lock() { pthread_mutex_unlock(&mutex_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace vorbis_lib
