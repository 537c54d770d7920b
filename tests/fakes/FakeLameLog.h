/* What a fake lame_enc.so (tests/fakes) saw. Every variant exports
 *   FakeLameLog* fake_lame_log(void);   void fake_lame_reset(void);
 * A test dlopen()s the same file that the adapter loads (build/fakes/<variant>/lame_enc.so): in
 * one process both get the same instance, hence the same log. Keep the test's own handle open
 * while the adapter runs, so the log survives the adapter's unload.
 *
 * Behaviour of the variants (all record everything below):
 *   recorder      every call succeeds. beInitStream: *samples = 2304 (1152 for
 *                 BE_MP3_MODE_MONO), *bufferSize = 8192, *stream = FAKE_LAME_HANDLE.
 *                 beEncodeChunk: samples/8 bytes of 0xAB (at most 8192). beDeinitStream: "FLUSH".
 *                 beVersion: DLL version 1.2, engine version 3.97.
 *   missing-<fn>  as recorder, but <fn> is not exported.
 *   fail-init     beInitStream returns BE_ERR_INVALID_FORMAT_PARAMETERS and fills nothing.
 *   fail-encode   beEncodeChunk returns BE_ERR_INVALID_FORMAT_PARAMETERS although it placed its
 *                 bytes and set *outputBytes as the recorder does: an adapter must not write them.
 *   fail-deinit   the same for beDeinitStream ("FLUSH" placed, *outputBytes = 5, error returned).
 *   overrun       beEncodeChunk and beDeinitStream succeed but claim FAKE_LAME_BUFFER_SIZE + 1 bytes.
 *   not-a-lame    none of the five functions; only the log.
 * The log is not thread-safe: one thread drives a fake at a time. */
#ifndef SONNETRIX_FAKE_LAME_LOG_H
#define SONNETRIX_FAKE_LAME_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "FakeCommon.h"
#include "lame_enc/lame_enc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_LAME_HANDLE 0x5EED0001u
#define FAKE_LAME_MAX_CHUNKS 4096
#define FAKE_LAME_CALLS_SIZE 65536
#define FAKE_LAME_BUFFER_SIZE 8192u
#define FAKE_LAME_ENCODE_BYTE 0xABu

typedef struct {
  /* Raw bytes of the BE_CONFIG that the last beInitStream received. */
  uint8_t lastConfig[sizeof(BE_CONFIG)];
  uint32_t initCalls;
  /* Call sequence, comma-separated names: "init,encode,encode,deinit,close" (also "version").
   * Stops growing when full; callsTruncated is then 1. */
  char calls[FAKE_LAME_CALLS_SIZE];
  int callsTruncated;
  /* Sample counts of the beEncodeChunk calls: the first FAKE_LAME_MAX_CHUNKS in chunkSamples,
   * every call in encodeCalls and totalSamples. */
  uint32_t chunkSamples[FAKE_LAME_MAX_CHUNKS];
  uint32_t encodeCalls;
  uint64_t totalSamples;
  /* FNV-1a (fake_hash) over the bytes of every sample passed to beEncodeChunk, in order. */
  uint64_t inputHash;
  uint32_t deinitCalls;
  uint32_t closeCalls;
  uint32_t versionCalls;
  /* Calls to encode/deinit/close whose handle was not FAKE_LAME_HANDLE. */
  uint32_t wrongHandleCalls;
  /* Whether the last beEncodeChunk/beDeinitStream got null pointers (1) or not (0). */
  int lastEncodeInputNull;
  int lastOutputNull;
} FakeLameLog;

typedef FakeLameLog* (*FAKELAMELOG)(void);
typedef void (*FAKELAMERESET)(void);

#ifdef __cplusplus
}
#endif

#endif
