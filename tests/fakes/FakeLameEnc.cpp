// One source for every fake lame_enc.so; tests/fakes/CMakeLists.txt compiles it once per variant
// with these definitions (see FakeLameLog.h for what each variant does):
//   FAKE_OMIT_beInitStream ... FAKE_OMIT_beCloseStream   leave that function out
//   FAKE_FAIL_INIT, FAKE_FAIL_ENCODE, FAKE_FAIL_DEINIT   that call returns an error
//   FAKE_OVERRUN   encode and deinit succeed but claim one byte more than the buffer holds

#include "FakeLameLog.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace {

// Stands in for an MP3 encoder library: the exported calls note their order, arguments and input
// hash in one shared log, then answer with predictable values instead of encoding. A test reads
// that log through fake_lame_log and can clear it with fake_lame_reset between runs. The log has
// no locking, so calls must not overlap. Failing variants still log the call before returning
// their error.
FakeLameLog g_log;  // reset by ResetOnLoad when the library is loaded

[[maybe_unused]] void Record(std::string_view call) {
  fake_record(g_log.calls, g_log.callsTruncated, call);
}

// A wrong handle is only counted; the call carries on and its return value does not change.
[[maybe_unused]] void CheckHandle(HBE_STREAM stream) {
  if (stream != FAKE_LAME_HANDLE) ++g_log.wrongHandleCalls;
}

}  // namespace

FAKE_EXPORT FakeLameLog* fake_lame_log(void) {
  return &g_log;
}

FAKE_EXPORT void fake_lame_reset(void) {
  std::memset(&g_log, 0, sizeof g_log);
  // The hash cannot start at zero like the other fields, or it would not match one a test computes
  // from FAKE_HASH_START.
  g_log.inputHash = FAKE_HASH_START;
}

[[gnu::constructor]] static void ResetOnLoad() {
  fake_lame_reset();
}

#ifndef FAKE_OMIT_beInitStream
FAKE_EXPORT BE_ERR beInitStream(BE_CONFIG* config, uint32_t* samples, uint32_t* bufferSize,
                                HBE_STREAM* stream) {
  Record("init");
  ++g_log.initCalls;
  if (config) std::memcpy(g_log.lastConfig, config, sizeof(BE_CONFIG));
#ifdef FAKE_FAIL_INIT
  return BE_ERR_INVALID_FORMAT_PARAMETERS;
#else
  // The count covers both channels: 1152 for mono, 2 * 1152 = 2304 otherwise, including a null
  // config.
  const bool mono = config && config->format.mp3.byMode == BE_MP3_MODE_MONO;
  if (samples) *samples = mono ? 1152 : 2304;
  if (bufferSize) *bufferSize = FAKE_LAME_BUFFER_SIZE;
  if (stream) *stream = FAKE_LAME_HANDLE;
  return BE_ERR_SUCCESSFUL;
#endif
}
static_assert(std::is_same_v<decltype(&beInitStream), BEINITSTREAM>);
#endif

#ifndef FAKE_OMIT_beEncodeChunk
FAKE_EXPORT BE_ERR beEncodeChunk(HBE_STREAM stream, uint32_t samples, const int16_t* input,
                                 uint8_t* output, uint32_t* outputBytes) {
  Record("encode");
  CheckHandle(stream);
  // Chunks past FAKE_LAME_MAX_CHUNKS lose only their size entry; the counters, total and hash
  // still include them.
  if (g_log.encodeCalls < FAKE_LAME_MAX_CHUNKS) g_log.chunkSamples[g_log.encodeCalls] = samples;
  ++g_log.encodeCalls;
  g_log.totalSamples += samples;
  g_log.lastEncodeInputNull = input == nullptr;
  g_log.lastOutputNull = output == nullptr;
  // The hash carries over from call to call, so 2304 samples and then 100 give the same value as
  // 2404 at once.
  if (input) g_log.inputHash = fake_hash(g_log.inputHash, input, samples * sizeof(int16_t));
  // One byte per eight samples, rounded down: 2304 give 288 and 7 give none. The cap keeps the
  // memset within FAKE_LAME_BUFFER_SIZE.
  const uint32_t bytes = std::min<uint32_t>(samples / 8, FAKE_LAME_BUFFER_SIZE);
  if (output) std::memset(output, FAKE_LAME_ENCODE_BYTE, bytes);
  if (outputBytes) *outputBytes = output ? bytes : 0;
#ifdef FAKE_OVERRUN
  // Only the reported count is too large; the bytes written above stay within the cap.
  if (outputBytes) *outputBytes = FAKE_LAME_BUFFER_SIZE + 1;
#endif
#ifdef FAKE_FAIL_ENCODE
  return BE_ERR_INVALID_FORMAT_PARAMETERS;
#else
  return BE_ERR_SUCCESSFUL;
#endif
}
static_assert(std::is_same_v<decltype(&beEncodeChunk), BEENCODECHUNK>);
#endif

#ifndef FAKE_OMIT_beDeinitStream
FAKE_EXPORT BE_ERR beDeinitStream(HBE_STREAM stream, uint8_t* output, uint32_t* outputBytes) {
  Record("deinit");
  CheckHandle(stream);
  ++g_log.deinitCalls;
  g_log.lastOutputNull = output == nullptr;
  // Five letters without the terminating zero, matching the count reported below.
  if (output) std::memcpy(output, "FLUSH", 5);
  if (outputBytes) *outputBytes = output ? 5 : 0;
#ifdef FAKE_OVERRUN
  if (outputBytes) *outputBytes = FAKE_LAME_BUFFER_SIZE + 1;
#endif
#ifdef FAKE_FAIL_DEINIT
  return BE_ERR_INVALID_FORMAT_PARAMETERS;
#else
  return BE_ERR_SUCCESSFUL;
#endif
}
static_assert(std::is_same_v<decltype(&beDeinitStream), BEDEINITSTREAM>);
#endif

#ifndef FAKE_OMIT_beCloseStream
FAKE_EXPORT BE_ERR beCloseStream(HBE_STREAM stream) {
  Record("close");
  CheckHandle(stream);
  ++g_log.closeCalls;
  return BE_ERR_SUCCESSFUL;
}
static_assert(std::is_same_v<decltype(&beCloseStream), BECLOSESTREAM>);
#endif

#ifndef FAKE_OMIT_beVersion
FAKE_EXPORT void beVersion(BE_VERSION* version) {
  Record("version");
  ++g_log.versionCalls;
  if (!version) return;
  std::memset(version, 0, sizeof *version);
  version->byDLLMajorVersion = 1;
  version->byDLLMinorVersion = 2;
  version->byMajorVersion = 3;
  version->byMinorVersion = 97;
  version->byDay = 1;
  version->byMonth = 1;
  version->wYear = 2007;
  std::strcpy(version->zHomepage, "fake");
}
static_assert(std::is_same_v<decltype(&beVersion), BEVERSION>);
#endif
