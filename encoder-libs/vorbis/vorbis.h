/* Plain C interface of vorbis.so, the Ogg Vorbis stream encoder library.
 *
 * Cycle: vbEncOpen -> vbEncWrite (any number of times, each with at most the sample count that
 * vbEncOpen asked for) -> vbEncClose (flush and release). Every function but vbVersion returns
 * VB_ERR_SUCCESSFUL (0) or an error code. The output of every call is a run of complete Ogg pages:
 * the stream headers come with the first call that returns bytes, the last page with vbEncClose.
 * Concatenated in call order they form one Ogg Vorbis file.
 * Streams are independent of each other; the library may be used from several threads at once,
 * each stream by one thread at a time. */
#ifndef SONNETRIX_VORBIS_H
#define SONNETRIX_VORBIS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t VB_ERR;
typedef uint32_t HVB_STREAM;

#define VB_ERR_SUCCESSFUL 0x00000000u
#define VB_ERR_INVALID_FORMAT 0x00000001u
#define VB_ERR_INVALID_FORMAT_PARAMETERS 0x00000002u
#define VB_ERR_NO_MORE_HANDLES 0x00000003u
#define VB_ERR_INVALID_HANDLE 0x00000004u
#define VB_ERR_BUFFER_TOO_SMALL 0x00000005u
#define VB_ERR_ENCODER 0x00000006u
#define VB_ERR_UNSUPPORTED_SAMPLE_RATE 0x00000007u /* vbEncOpen: no encoder mode for this rate */

#define VB_CONFIG_VORBIS 1024u /* VbEncConfig.dwConfig */
#define VB_CONFIG_VERSION 300u /* VbEncConfig.dwVersion: this layout */
#define VB_CONFIG_SIZE 260u    /* sizeof(VbEncConfig) */

/* Stream configuration, 260 bytes on every platform. The adapter zeroes the reserved fields; the
 * library ignores them. */
typedef struct {
  uint32_t dwConfig;       /* 0: VB_CONFIG_VORBIS */
  uint32_t dwReserved0;    /* 4 */
  uint32_t dwStructSize;   /* 8: VB_CONFIG_SIZE */
  uint32_t dwChannels;     /* 12: 1 or 2; two channels are interleaved left, right */
  uint32_t dwSampleRate;   /* 16: input (and output) sample rate, Hz */
  uint32_t dwReserved1[3]; /* 20, 24, 28 */
  uint32_t dwVersion;      /* 32: VB_CONFIG_VERSION */
  float fQuality;          /* 36: VBR quality, -0.1 to 1.0; N / 10 encodes as "oggenc -q N" */
  uint8_t reserved[220];   /* 40 */
} VbEncConfig;

/* The four texts written as the stream's TITLE, ARTIST, ALBUM and COMMENT comments: NUL-terminated
 * UTF-8 (plain ASCII is UTF-8), a null address leaves that comment out. They are read during
 * vbEncOpen only. The fixed numbers are what the adapters put there; the library ignores them.
 * 56 bytes on a 32-bit platform; where addresses are wider the fields keep their order and
 * dwStructSize holds sizeof(VbEncTags). The library reads no field that dwStructSize leaves out. */
typedef struct {
  uint32_t dwStructSize; /* sizeof(VbEncTags) */
  uint32_t dwFixed0[4];  /* 1, 1, 44, 1 */
  const char* pszTitle;
  const char* pszArtist;
  const char* pszAlbum;
  const char* pszComment;
  uint32_t dwFixed1[2]; /* 1, 1 */
  uint8_t reserved[12];
} VbEncTags;

/* Opens a stream. *samples receives how many 16-bit sample values (all channels counted) to pass
 * per vbEncWrite; *bufferSize the size in bytes of the output buffer that every vbEncWrite and
 * vbEncClose needs: no call places more bytes than this. */
typedef VB_ERR (*VBENCOPEN)(const VbEncConfig* config, const VbEncTags* tags, uint32_t* samples,
                            uint32_t* bufferSize, HVB_STREAM* stream);
/* Encodes `samples` interleaved 16-bit values (0 up to the count vbEncOpen announced; with two
 * channels an odd last value, half a frame, is ignored). *outputBytes receives the bytes placed in
 * output, which may be 0 while the encoder gathers a page. */
typedef VB_ERR (*VBENCWRITE)(HVB_STREAM stream, uint32_t samples, const int16_t* input,
                             uint8_t* output, uint32_t* outputBytes);
/* Flushes the encoder, places the last pages in output and releases the stream, whatever the
 * result: the handle is invalid afterwards. */
typedef VB_ERR (*VBENCCLOSE)(HVB_STREAM stream, uint8_t* output, uint32_t* outputBytes);
/* The library's version: major in the high byte, minor in the low byte. */
typedef uint32_t (*VBVERSION)(void);

#ifdef __cplusplus
}
#endif

#endif
