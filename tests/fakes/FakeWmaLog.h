/* What a fake wmaudsdk.so (tests/fakes) saw. Every variant exports
 *   FakeWmaLog* fake_wma_log(void);   void fake_wma_reset(void);
 * As with the fake lame_enc.so, a test dlopen()s the same file that the adapter loads
 * (build/fakes/<variant>/wmaudsdk.so) and keeps it open, so the log outlives the adapter.
 *
 * Behaviour of the variants (all record everything below):
 *   wma-recorder        every call succeeds; WMAudioCreateWriter hands out one static writer.
 *   wma-missing-create  WMAudioCreateWriter is not exported.
 *   wma-fail-create     WMAudioCreateWriter returns WMA_E_FAIL and leaves *writer null.
 *   wma-fail-input, wma-fail-output, wma-fail-write, wma-fail-flush
 *                       that writer method returns a negative result.
 * The log is not thread-safe: one thread drives a fake at a time. */
#ifndef SONNETRIX_FAKE_WMA_LOG_H
#define SONNETRIX_FAKE_WMA_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "FakeCommon.h"
#include "wmaudsdk/wmaudsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_WMA_MAX_WRITES 1024
#define FAKE_WMA_CALLS_SIZE 16384
#define FAKE_WMA_PATH_SIZE 1024

typedef struct {
  /* Call sequence, comma-separated: "create,input,output,write,flush,release". Stops growing when
   * full; callsTruncated is then 1. */
  char calls[FAKE_WMA_CALLS_SIZE];
  int callsTruncated;
  /* The UTF-16 path given to WMAudioCreateWriter (NUL-terminated, cut at FAKE_WMA_PATH_SIZE-1). */
  char16_t path[FAKE_WMA_PATH_SIZE];
  /* Raw bytes of the last WMA_WAVEFORMATEX given to SetInputFormat. */
  uint8_t inputFormat[sizeof(WMA_WAVEFORMATEX)];
  /* Arguments of the last SetOutputFormat. */
  uint32_t bitrate, sampleRate, channels, flags;
  /* Byte counts of the WriteSamples calls: the first FAKE_WMA_MAX_WRITES in writeBytes. */
  uint32_t writeBytes[FAKE_WMA_MAX_WRITES];
  uint32_t writeCalls;
  uint64_t totalBytes;
  /* Address of the first byte each WriteSamples received, the last one: tells a copy apart. */
  const void* lastWriteData;
  /* Calls whose writer was not the one WMAudioCreateWriter handed out. */
  uint32_t wrongWriterCalls;
} FakeWmaLog;

typedef FakeWmaLog* (*FAKEWMALOG)(void);
typedef void (*FAKEWMARESET)(void);

#ifdef __cplusplus
}
#endif

#endif
