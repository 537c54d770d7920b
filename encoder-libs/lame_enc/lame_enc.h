/* Plain C interface of lame_enc.so, the MP3 stream encoder library.
 *
 * Cycle: beInitStream -> beEncodeChunk (any number of times, each with the sample count that
 * beInitStream asked for, the last may be shorter) -> beDeinitStream (flush) -> beCloseStream.
 * Every function but beVersion returns BE_ERR_SUCCESSFUL (0) or an error code.
 * Streams are independent of each other; the library may be used from several threads at once,
 * each stream by one thread at a time. */
#ifndef SONNETRIX_LAME_ENC_H
#define SONNETRIX_LAME_ENC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t BE_ERR;
typedef uint32_t HBE_STREAM;

#define BE_ERR_SUCCESSFUL 0x00000000u
#define BE_ERR_INVALID_FORMAT 0x00000001u
#define BE_ERR_INVALID_FORMAT_PARAMETERS 0x00000002u
#define BE_ERR_NO_MORE_HANDLES 0x00000003u
#define BE_ERR_INVALID_HANDLE 0x00000004u
#define BE_ERR_BUFFER_TOO_SMALL 0x00000005u

#define BE_CONFIG_MP3 0u

#define BE_MP3_MODE_STEREO 0
#define BE_MP3_MODE_JSTEREO 1
#define BE_MP3_MODE_DUALCHANNEL 2
#define BE_MP3_MODE_MONO 3

#pragma pack(push, 1)

/* Stream configuration. Byte-packed: wBitrate directly follows byMode. */
typedef struct {
  uint32_t dwConfig; /* BE_CONFIG_MP3 */
  union {
    struct {
      uint32_t dwSampleRate; /* input sample rate, Hz */
      uint8_t byMode;        /* BE_MP3_MODE_* */
      uint16_t wBitrate;     /* CBR bit rate, kbit/s: one of the 14 MPEG layer III rates */
      int32_t bPrivate;      /* header flags, 0 or 1 */
      int32_t bCRC;
      int32_t bCopyright;
      int32_t bOriginal;
    } mp3;
    uint8_t reserved[64];
  } format;
} BE_CONFIG;

typedef struct {
  uint8_t byDLLMajorVersion; /* this library */
  uint8_t byDLLMinorVersion;
  uint8_t byMajorVersion; /* the encoder engine */
  uint8_t byMinorVersion;
  uint8_t byDay; /* release date of the library */
  uint8_t byMonth;
  uint16_t wYear;
  char zHomepage[129]; /* NUL-terminated */
  uint8_t reserved[128];
} BE_VERSION;

#pragma pack(pop)

/* Opens a stream. *samples receives how many 16-bit sample values (all channels counted) to pass
 * per beEncodeChunk; *bufferSize the minimum size of the output buffer in bytes, which bounds the
 * output of every later call, beDeinitStream included. The output may lag behind the input (a
 * long stream is encoded in segments on several threads): beDeinitStream returns the rest. */
typedef BE_ERR (*BEINITSTREAM)(BE_CONFIG* config, uint32_t* samples, uint32_t* bufferSize,
                               HBE_STREAM* stream);
/* Encodes `samples` interleaved 16-bit values; *outputBytes receives the bytes placed in output. */
typedef BE_ERR (*BEENCODECHUNK)(HBE_STREAM stream, uint32_t samples, const int16_t* input,
                                uint8_t* output, uint32_t* outputBytes);
/* Flushes the encoder: the final bytes go to output, their count to *outputBytes. */
typedef BE_ERR (*BEDEINITSTREAM)(HBE_STREAM stream, uint8_t* output, uint32_t* outputBytes);
/* Releases the stream. */
typedef BE_ERR (*BECLOSESTREAM)(HBE_STREAM stream);
typedef void (*BEVERSION)(BE_VERSION* version);

#ifdef __cplusplus
}
#endif

#endif
