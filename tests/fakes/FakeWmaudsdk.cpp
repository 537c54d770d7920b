// One source for every fake wmaudsdk.so; tests/fakes/CMakeLists.txt compiles it once per variant
// with these definitions (see FakeWmaLog.h for what each variant does):
//   FAKE_OMIT_CREATE                       WMAudioCreateWriter is left out
//   FAKE_FAIL_CREATE, FAKE_FAIL_INPUT, FAKE_FAIL_OUTPUT, FAKE_FAIL_WRITE, FAKE_FAIL_FLUSH
//                                          that call returns a negative result

#include <cstring>
#include <string_view>
#include <type_traits>

#include "FakeWmaLog.h"

namespace {

FakeWmaLog g_log;  // reset by ResetOnLoad when the library is loaded

void Record(std::string_view call) {
  fake_record(g_log.calls, g_log.callsTruncated, call);
}

// The result of a writer method: negative when this variant fails that method.
constexpr WMA_RESULT Result(bool fails) {
  return fails ? WMA_E_FAIL : WMA_S_OK;
}

#ifdef FAKE_FAIL_INPUT
// The build macros become constants here, so each writer method has a single body for all variants
// and fails only through its Result call, after logging.
constexpr bool kFailInput = true;
#else
constexpr bool kFailInput = false;
#endif
#ifdef FAKE_FAIL_OUTPUT
constexpr bool kFailOutput = true;
#else
constexpr bool kFailOutput = false;
#endif
#ifdef FAKE_FAIL_WRITE
constexpr bool kFailWrite = true;
#else
constexpr bool kFailWrite = false;
#endif
#ifdef FAKE_FAIL_FLUSH
constexpr bool kFailFlush = true;
#else
constexpr bool kFailFlush = false;
#endif

// The one writer that callers get. It lives as long as the library and is never freed, and its
// function table is attached by fake_wma_reset.
IWMAudioWriter g_writer;

// Only counts a foreign pointer. The method that called it carries on and logs the call as usual.
void Check(IWMAudioWriter* self) {
  if (self != &g_writer) ++g_log.wrongWriterCalls;
}

WMA_RESULT QueryInterface(IWMAudioWriter* self, const void*, void**) {
  Check(self);
  Record("query");
  return WMA_E_NOINTERFACE;
}
WMA_RESULT AddRef(IWMAudioWriter* self) {
  Check(self);
  Record("addref");
  // A fixed answer, as no references are counted. Release likewise always answers 0 and leaves the
  // writer usable.
  return 2;
}
WMA_RESULT Release(IWMAudioWriter* self) {
  Check(self);
  Record("release");
  return 0;
}
// Fills two slots of the function table. A call to either shows up as "unused" in the sequence,
// but the log does not tell which slot it was.
WMA_RESULT Unused(IWMAudioWriter* self) {
  Check(self);
  Record("unused");
  return WMA_E_NOTIMPL;
}
WMA_RESULT SetInputFormat(IWMAudioWriter* self, const WMA_WAVEFORMATEX* format) {
  Check(self);
  Record("input");
  if (format) std::memcpy(g_log.inputFormat, format, sizeof *format);
  return Result(kFailInput);
}
WMA_RESULT SetOutputFormat(IWMAudioWriter* self, uint32_t bitrate, uint32_t sampleRate,
                           uint32_t channels, uint32_t flags) {
  Check(self);
  Record("output");
  g_log.bitrate = bitrate;
  g_log.sampleRate = sampleRate;
  g_log.channels = channels;
  g_log.flags = flags;
  return Result(kFailOutput);
}
WMA_RESULT WriteSamples(IWMAudioWriter* self, const void* pcm, uint32_t bytes) {
  Check(self);
  Record("write");
  if (g_log.writeCalls < FAKE_WMA_MAX_WRITES) g_log.writeBytes[g_log.writeCalls] = bytes;
  ++g_log.writeCalls;
  g_log.totalBytes += bytes;
  // Keeps the address only; the samples themselves are never read.
  g_log.lastWriteData = pcm;
  return Result(kFailWrite);
}
WMA_RESULT Flush(IWMAudioWriter* self) {
  Check(self);
  Record("flush");
  return Result(kFailFlush);
}

// The entries are matched by position, so their order must follow the fields of
// IWMAudioWriterVtbl. AddRef, Release, Unused and Flush share one signature, so the compiler would
// not notice if they were swapped.
constexpr IWMAudioWriterVtbl kFunctions = {QueryInterface, AddRef,         Release,
                                           Unused,         SetInputFormat, SetOutputFormat,
                                           Unused,         WriteSamples,   Flush};

}  // namespace

FAKE_EXPORT FakeWmaLog* fake_wma_log(void) {
  return &g_log;
}

FAKE_EXPORT void fake_wma_reset(void) {
  std::memset(&g_log, 0, sizeof g_log);
  // Without this the table pointer would be null and the first method call through the writer
  // would crash. The writer lies outside the log, so the memset does not affect it.
  g_writer.lpVtbl = &kFunctions;
}

[[gnu::constructor]] static void ResetOnLoad() {
  fake_wma_reset();
}

#ifndef FAKE_OMIT_CREATE
FAKE_EXPORT WMA_RESULT WMAudioCreateWriter(const char16_t* path, IWMAudioWriter** writer) {
  Record("create");
  size_t n = 0;
  // n stops at 1023 at the latest, which leaves room for the terminator written next. A null path
  // ends the loop at once and is logged as an empty string.
  for (; path && path[n] && n + 1 < FAKE_WMA_PATH_SIZE; ++n) g_log.path[n] = path[n];
  g_log.path[n] = 0;
#ifdef FAKE_FAIL_CREATE
  // The path is logged by now, and *writer keeps whatever the caller had put there.
  return WMA_E_FAIL;
#else
  if (writer) *writer = &g_writer;
  return WMA_S_OK;
#endif
}
static_assert(std::is_same_v<decltype(&WMAudioCreateWriter), WMAUDIOCREATEWRITER>);
#endif
