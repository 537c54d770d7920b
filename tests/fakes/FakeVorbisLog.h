/* What a fake vorbis.so (tests/fakes) saw. Every variant exports
 *   FakeVorbisLog* fake_vorbis_log(void);   void fake_vorbis_reset(void);
 * A test dlopen()s the same file that the adapter loads (build/fakes/<variant>/vorbis.so): in one
 * process both get the same instance, hence the same log. Keep the test's own handle open while
 * the adapter runs, so the log survives the adapter's unload.
 *
 * Behaviour of the variants (all record everything below):
 *   recorder      every call succeeds. vbEncOpen: *samples = 1024 per channel, *bufferSize =
 *                 FAKE_VORBIS_BUFFER_SIZE, *stream = FAKE_VORBIS_HANDLE. vbEncWrite: samples/8
 *                 bytes of FAKE_VORBIS_WRITE_BYTE. vbEncClose: "FLUSH". vbVersion: 0x0102.
 *   missing-<fn>  as recorder, but <fn> is not exported.
 *   fail-open     vbEncOpen returns VB_ERR_INVALID_FORMAT_PARAMETERS and fills nothing.
 *   fail-write    vbEncWrite returns VB_ERR_ENCODER although it placed its bytes and set
 *                 *outputBytes as the recorder does: an adapter must not write them.
 *   fail-close    the same for vbEncClose ("FLUSH" placed, *outputBytes = 5, error returned).
 *   overclaim     vbEncWrite and vbEncClose succeed but claim one byte more than the buffer that
 *                 vbEncOpen asked for (they place nothing).
 *   fullclaim     vbEncWrite and vbEncClose succeed and fill exactly the whole buffer with
 *                 FAKE_VORBIS_WRITE_BYTE.
 * The log is not thread-safe: one thread drives a fake at a time. */
#ifndef SONNETRIX_FAKE_VORBIS_LOG_H
#define SONNETRIX_FAKE_VORBIS_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "FakeCommon.h"
#include "vorbis/vorbis.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_VORBIS_HANDLE 0x0BB50001u
#define FAKE_VORBIS_MAX_CHUNKS 4096
#define FAKE_VORBIS_CALLS_SIZE 65536
#define FAKE_VORBIS_BUFFER_SIZE 8192u
#define FAKE_VORBIS_WRITE_BYTE 0xCDu
#define FAKE_VORBIS_TEXT_SIZE 64

typedef struct {
  /* Raw bytes of the VbEncConfig and VbEncTags that the last vbEncOpen received. */
  uint8_t lastConfig[sizeof(VbEncConfig)];
  uint8_t lastTags[sizeof(VbEncTags)];
  /* The four texts VbEncTags pointed at, copied during the call (they are valid only then), in
   * the order title, artist, album, comment; empty for a null address. */
  char tagTexts[4][FAKE_VORBIS_TEXT_SIZE];
  uint32_t openCalls;
  /* Call sequence, comma-separated: "open,write,write,close" (also "version"). Stops growing when
   * full; callsTruncated is then 1. */
  char calls[FAKE_VORBIS_CALLS_SIZE];
  int callsTruncated;
  /* Sample counts of the vbEncWrite calls: the first FAKE_VORBIS_MAX_CHUNKS in chunkSamples, every
   * call in writeCalls and totalSamples. */
  uint32_t chunkSamples[FAKE_VORBIS_MAX_CHUNKS];
  uint32_t writeCalls;
  uint64_t totalSamples;
  /* FNV-1a (fake_hash) over the bytes of every sample passed to vbEncWrite, in order. */
  uint64_t inputHash;
  uint32_t closeCalls;
  uint32_t versionCalls;
  /* Calls to write/close whose handle was not FAKE_VORBIS_HANDLE. */
  uint32_t wrongHandleCalls;
  /* Address of the samples the last vbEncWrite got: the caller's own buffer when not copied. */
  uint64_t lastInputAddress;
  /* Whether the last vbEncWrite got a null input, and the last write/close a null output (1). */
  int lastWriteInputNull;
  int lastOutputNull;
} FakeVorbisLog;

typedef FakeVorbisLog* (*FAKEVORBISLOG)(void);
typedef void (*FAKEVORBISRESET)(void);

#ifdef __cplusplus
}
#endif

#endif
