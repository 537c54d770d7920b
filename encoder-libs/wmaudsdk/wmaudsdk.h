/* Plain C interface of wmaudsdk.so, the WMA file writer library.
 *
 * WMAudioCreateWriter creates a writer object bound to one output file; the writer encodes the
 * PCM it is given and writes the file itself. The object is laid out as a COM interface: its
 * first member points to a table of functions, each taking the writer first and returning a
 * WMA_RESULT (negative = failure). Cycle:
 *   WMAudioCreateWriter -> SetInputFormat -> SetOutputFormat -> WriteSamples (any number of
 *   times) -> Flush -> Release.
 * Flush drains the encoder and finishes the file; after it the writer takes no more samples. A
 * Release without a Flush finishes the file too (what was written stays playable), but its
 * failures are not reported. A finished file always holds audio that decodes: a stream shorter
 * than two encoder frames (none at all included) is made up to two with silence.
 * The output file is emptied only once both formats have been accepted: a writer whose formats
 * are refused leaves an existing file as it was, and removes the file it created, still empty. A
 * writer is used by one thread at a time; writers are independent of each other. */
#ifndef SONNETRIX_WMAUDSDK_H
#define SONNETRIX_WMAUDSDK_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t WMA_RESULT;

#define WMA_S_OK ((WMA_RESULT)0x00000000)
#define WMA_E_NOTIMPL ((WMA_RESULT)0x80004001)
#define WMA_E_NOINTERFACE ((WMA_RESULT)0x80004002)
#define WMA_E_POINTER ((WMA_RESULT)0x80004003)
#define WMA_E_FAIL ((WMA_RESULT)0x80004005)
#define WMA_E_UNEXPECTED ((WMA_RESULT)0x8000FFFF) /* call out of order, or after a failure */
#define WMA_E_OUTOFMEMORY ((WMA_RESULT)0x8007000E)
#define WMA_E_INVALIDARG ((WMA_RESULT)0x80070057)
#define WMA_E_CANNOT_CREATE ((WMA_RESULT)0x80070052) /* the output file cannot be created */
#define WMA_E_WRITE_FAULT ((WMA_RESULT)0x8007001D)   /* writing to the output file failed */
/* SetInputFormat: the writer does not convert from this sample rate (see the range below). */
#define WMA_E_UNSUPPORTED_RATE ((WMA_RESULT)0x80040200)

/* Input sample rates that SetInputFormat takes, in Hz. */
#define WMA_LOWEST_INPUT_RATE 1000u
#define WMA_HIGHEST_INPUT_RATE 768000u

#define WMA_SUCCEEDED(r) ((WMA_RESULT)(r) >= 0)
#define WMA_FAILED(r) ((WMA_RESULT)(r) < 0)

#define WMA_WAVE_FORMAT_PCM 1

#pragma pack(push, 1)

/* The Windows WAVEFORMATEX record: 18 bytes, fields in this order, no padding. */
typedef struct {
  uint16_t wFormatTag;      /* WMA_WAVE_FORMAT_PCM */
  uint16_t nChannels;       /* 1 or more; the writer mixes to its output channels (one channel
                             * to two is copied to both at its own level) */
  uint32_t nSamplesPerSec;  /* Hz */
  uint32_t nAvgBytesPerSec; /* nBlockAlign * nSamplesPerSec */
  uint16_t nBlockAlign;     /* nChannels * 2 */
  uint16_t wBitsPerSample;  /* 16: signed little-endian, channels interleaved */
  uint16_t cbSize;          /* 0 */
} WMA_WAVEFORMATEX;

#pragma pack(pop)

typedef struct IWMAudioWriter IWMAudioWriter;

/* The function table, in the order of its positions (0 to 8). */
typedef struct {
  /* 0: no further interfaces are offered; *object receives the writer (with a reference added)
   * only when iid is null. */
  WMA_RESULT (*QueryInterface)(IWMAudioWriter* self, const void* iid, void** object);
  /* 1, 2: reference counting; both return the count that remains. The last Release finishes
   * the file when Flush has not run, and frees the writer. */
  WMA_RESULT (*AddRef)(IWMAudioWriter* self);
  WMA_RESULT (*Release)(IWMAudioWriter* self);
  /* 3: reserved (WMA_E_NOTIMPL). */
  WMA_RESULT (*Reserved3)(IWMAudioWriter* self);
  /* 4: the PCM that WriteSamples will receive. Once, before the first WriteSamples. A sample rate
   * outside WMA_LOWEST_INPUT_RATE..WMA_HIGHEST_INPUT_RATE gives WMA_E_UNSUPPORTED_RATE. */
  WMA_RESULT (*SetInputFormat)(IWMAudioWriter* self, const WMA_WAVEFORMATEX* format);
  /* 5: the encoded stream: bit rate in bit/s, sample rate in Hz, channels (1 or 2); flags must
   * be 0. Once, before the first WriteSamples. */
  WMA_RESULT (*SetOutputFormat)
  (IWMAudioWriter* self, uint32_t bitrate, uint32_t sampleRate, uint32_t channels, uint32_t flags);
  /* 6: reserved (WMA_E_NOTIMPL). */
  WMA_RESULT (*Reserved6)(IWMAudioWriter* self);
  /* 7: `bytes` bytes of PCM in the input format. A byte count that ends inside a sample frame is
   * fine: the rest of that frame is expected from the next call. A failed write to the file gives
   * WMA_E_WRITE_FAULT, and every later call then fails too. */
  WMA_RESULT (*WriteSamples)(IWMAudioWriter* self, const void* pcm, uint32_t bytes);
  /* 8: drains the encoder (the last frame padded with silence), completes and closes the file.
   * A second Flush does nothing. */
  WMA_RESULT (*Flush)(IWMAudioWriter* self);
} IWMAudioWriterVtbl;

struct IWMAudioWriter {
  const IWMAudioWriterVtbl* lpVtbl;
};

/* Opens (creating it if needed, but not yet emptying it) the file at `path`, a NUL-terminated
 * UTF-16 text, and a writer for it with one reference, stored in *writer. A path that cannot be
 * opened for writing fails here with WMA_E_CANNOT_CREATE. Path bytes that are not UTF-8 travel as
 * the lone low surrogates U+DC80..U+DCFF (one per byte, as Python's "surrogateescape" does), so any
 * file-system name survives the round trip. */
typedef WMA_RESULT (*WMAUDIOCREATEWRITER)(const char16_t* path, IWMAudioWriter** writer);

#ifdef __cplusplus
}
#endif

#endif
