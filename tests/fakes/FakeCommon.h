/* What the fake encoder libraries share: the input hash their logs keep (C, for the tests too)
 * and, for the libraries' own sources, the export macro and the call recorder. */
#ifndef SONNETRIX_FAKE_COMMON_H
#define SONNETRIX_FAKE_COMMON_H

#include <stddef.h>
#include <stdint.h>

#define FAKE_HASH_START 0xcbf29ce484222325ull

/* Continues an FNV-1a hash over `size` bytes; start from FAKE_HASH_START. */
static inline uint64_t fake_hash(uint64_t hash, const void* data, size_t size) {
  const uint8_t* bytes = (const uint8_t*)data;
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

#ifdef __cplusplus
#include <cstring>
#include <string_view>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

/* Appends `call` to the comma-separated log `calls`. Once it would not fit, `truncated` becomes 1
 * and the log stops growing. */
template <size_t N>
inline void fake_record(char (&calls)[N], int& truncated, std::string_view call) {
  const size_t used = std::strlen(calls);
  const size_t needed = (used ? 1 : 0) + call.size();
  if (truncated || used + needed + 1 > N) {
    truncated = 1;
    return;
  }
  char* end = calls + used;
  if (used) *end++ = ',';
  std::memcpy(end, call.data(), call.size());
  end[call.size()] = '\0';
}
#endif

#endif
