// One source for every fake vorbis.so; tests/fakes/CMakeLists.txt compiles it once per variant
// with these definitions (see FakeVorbisLog.h for what each variant does):
//   FAKE_OMIT_vbVersion ... FAKE_OMIT_vbEncClose   leave that function out
//   FAKE_FAIL_OPEN, FAKE_FAIL_WRITE, FAKE_FAIL_CLOSE   that call returns an error
//   FAKE_OVERCLAIM                                  write and close claim too many bytes
//   FAKE_FULLCLAIM                                  write and close fill the whole buffer

#include "FakeVorbisLog.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace {

FakeVorbisLog g_log;  // reset by ResetOnLoad when the library is loaded

// Marked maybe_unused, like the two helpers below, because a variant can leave out the functions
// that would call it.
[[maybe_unused]] void Record(std::string_view call) {
  fake_record(g_log.calls, g_log.callsTruncated, call);
}

[[maybe_unused]] void CheckHandle(HVB_STREAM stream) {
  if (stream != FAKE_VORBIS_HANDLE) ++g_log.wrongHandleCalls;
}

// Copies a text the tags point at, bounded, while the pointer is valid.
[[maybe_unused]] void CopyText(char* to, const char* from) {
  // Copies at most 63 characters, so the last byte keeps the zero from the reset and the text
  // stays terminated. strncpy pads the rest with zeros, which wipes a longer text from an earlier
  // open. A null pointer leaves the slot as it was.
  if (from) std::strncpy(to, from, FAKE_VORBIS_TEXT_SIZE - 1);
}

}  // namespace

FAKE_EXPORT FakeVorbisLog* fake_vorbis_log(void) {
  return &g_log;
}

FAKE_EXPORT void fake_vorbis_reset(void) {
  std::memset(&g_log, 0, sizeof g_log);
  // The hash needs its start value again after the zeroing. Each write continues from the stored
  // hash, so the result depends on the bytes and their order, not on how they were split into
  // chunks.
  g_log.inputHash = FAKE_HASH_START;
}

// Runs while dlopen() loads the library. Opening a library that is already loaded does not run it
// again, so a test that holds its own handle keeps its log when the adapter loads the same file.
[[gnu::constructor]] static void ResetOnLoad() {
  fake_vorbis_reset();
}

#ifndef FAKE_OMIT_vbEncOpen
FAKE_EXPORT VB_ERR vbEncOpen(const VbEncConfig* config, const VbEncTags* tags, uint32_t* samples,
                             uint32_t* bufferSize, HVB_STREAM* stream) {
  Record("open");
  ++g_log.openCalls;
  if (config) std::memcpy(g_log.lastConfig, config, sizeof(VbEncConfig));
  if (tags) {
    std::memcpy(g_log.lastTags, tags, sizeof(VbEncTags));
    CopyText(g_log.tagTexts[0], tags->pszTitle);
    CopyText(g_log.tagTexts[1], tags->pszArtist);
    CopyText(g_log.tagTexts[2], tags->pszAlbum);
    CopyText(g_log.tagTexts[3], tags->pszComment);
  }
#ifdef FAKE_FAIL_OPEN
  // The call and its arguments are already logged here, while the output parameters are still
  // untouched.
  return VB_ERR_INVALID_FORMAT_PARAMETERS;
#else
  // Only a count of exactly 2 is taken as stereo and gives 2048 samples. A null config or any
  // other count gives 1024.
  const uint32_t channels = config && config->dwChannels == 2 ? 2 : 1;
  if (samples) *samples = 1024 * channels;
  if (bufferSize) *bufferSize = FAKE_VORBIS_BUFFER_SIZE;
  if (stream) *stream = FAKE_VORBIS_HANDLE;
  return VB_ERR_SUCCESSFUL;
#endif
}
// A symbol looked up by name carries no type, so this makes the build fail if the signature drifts
// from the function pointer type in the header.
static_assert(std::is_same_v<decltype(&vbEncOpen), VBENCOPEN>);
#endif

#ifndef FAKE_OMIT_vbEncWrite
FAKE_EXPORT VB_ERR vbEncWrite(HVB_STREAM stream, uint32_t samples, const int16_t* input,
                              uint8_t* output, uint32_t* outputBytes) {
  Record("write");
  CheckHandle(stream);
  // The count before the increment is the index: call 4096 fills the last slot, 4095, and later
  // calls only add to the totals.
  if (g_log.writeCalls < FAKE_VORBIS_MAX_CHUNKS) g_log.chunkSamples[g_log.writeCalls] = samples;
  ++g_log.writeCalls;
  g_log.totalSamples += samples;
  g_log.lastWriteInputNull = input == nullptr;
  g_log.lastOutputNull = output == nullptr;
  g_log.lastInputAddress = reinterpret_cast<uintptr_t>(input);
  // A null input adds nothing to the hash, although its sample count is already in totalSamples.
  if (input) g_log.inputHash = fake_hash(g_log.inputHash, input, samples * sizeof(int16_t));
#ifdef FAKE_OVERCLAIM
  if (outputBytes) *outputBytes = FAKE_VORBIS_BUFFER_SIZE + 1;
  return VB_ERR_SUCCESSFUL;
#else
#ifdef FAKE_FULLCLAIM
  const uint32_t bytes = FAKE_VORBIS_BUFFER_SIZE;
#else
  // 2048 samples give 256 bytes, fewer than 8 give none, and the cap applies above 65536 samples.
  const uint32_t bytes = std::min<uint32_t>(samples / 8, FAKE_VORBIS_BUFFER_SIZE);
#endif
  if (output) std::memset(output, FAKE_VORBIS_WRITE_BYTE, bytes);
  if (outputBytes) *outputBytes = output ? bytes : 0;
#ifdef FAKE_FAIL_WRITE
  return VB_ERR_ENCODER;
#else
  return VB_ERR_SUCCESSFUL;
#endif
#endif
}
static_assert(std::is_same_v<decltype(&vbEncWrite), VBENCWRITE>);
#endif

#ifndef FAKE_OMIT_vbEncClose
FAKE_EXPORT VB_ERR vbEncClose(HVB_STREAM stream, uint8_t* output, uint32_t* outputBytes) {
  Record("close");
  CheckHandle(stream);
  ++g_log.closeCalls;
  g_log.lastOutputNull = output == nullptr;
#ifdef FAKE_OVERCLAIM
  if (outputBytes) *outputBytes = FAKE_VORBIS_BUFFER_SIZE + 1;
  return VB_ERR_SUCCESSFUL;
#elif defined(FAKE_FULLCLAIM)
  if (output) std::memset(output, FAKE_VORBIS_WRITE_BYTE, FAKE_VORBIS_BUFFER_SIZE);
  if (outputBytes) *outputBytes = output ? FAKE_VORBIS_BUFFER_SIZE : 0;
  return VB_ERR_SUCCESSFUL;
#else
  // Places five bytes without a terminating NUL, so the caller must rely on *outputBytes for the
  // length.
  if (output) std::memcpy(output, "FLUSH", 5);
  if (outputBytes) *outputBytes = output ? 5 : 0;
#ifdef FAKE_FAIL_CLOSE
  return VB_ERR_ENCODER;
#else
  return VB_ERR_SUCCESSFUL;
#endif
#endif
}
static_assert(std::is_same_v<decltype(&vbEncClose), VBENCCLOSE>);
#endif

#ifndef FAKE_OMIT_vbVersion
FAKE_EXPORT uint32_t vbVersion(void) {
  Record("version");
  ++g_log.versionCalls;
  return 0x0102;
}
static_assert(std::is_same_v<decltype(&vbVersion), VBVERSION>);
#endif
