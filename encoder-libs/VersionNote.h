/* The product version of an encoder library, stamped into the library file as an ELF note so that
 * it can be read without loading the library (src/core/platform/VersionStamp.cpp reads it).
 *
 * Note: namesz = 10 ("Sonnetrix" and its NUL, padded to 12), descsz = 8, type
 * SONNETRIX_NOTE_PRODUCT_VERSION; the descriptor is four little-endian 16-bit numbers: major,
 * minor, build, revision. It lives in its own section, SONNETRIX_VERSION_SECTION. */
#ifndef SONNETRIX_VERSION_NOTE_H
#define SONNETRIX_VERSION_NOTE_H

#include <stdint.h>

#define SONNETRIX_NOTE_NAME "Sonnetrix"
#define SONNETRIX_NOTE_PRODUCT_VERSION 0x53560001u /* "SV" and the layout's revision */
#define SONNETRIX_VERSION_SECTION ".note.sonnetrix.version"

typedef struct {
  uint32_t namesz;
  uint32_t descsz;
  uint32_t type;
  char name[12];
  uint16_t version[4];
} SonnetrixVersionNote;

/* Emits the note into the library being compiled (one use per library). The section name begins
 * with ".note", so the assembler gives it the note type; `used` keeps it from being dropped. */
#define SONNETRIX_VERSION_STAMP(major, minor, build, revision)          \
  __attribute__((section(SONNETRIX_VERSION_SECTION), used, aligned(4))) \
  const SonnetrixVersionNote sonnetrix_version_note = {                 \
      sizeof(SONNETRIX_NOTE_NAME),                                      \
      8,                                                                \
      SONNETRIX_NOTE_PRODUCT_VERSION,                                   \
      SONNETRIX_NOTE_NAME,                                              \
      {(uint16_t)(major), (uint16_t)(minor), (uint16_t)(build), (uint16_t)(revision)}}

#endif
