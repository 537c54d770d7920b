#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One function per fuzz target. Each takes any bytes, drives one reader of untrusted input with
// them, and aborts (after printing why) when a property fails; crashes, leaks and undefined
// behaviour are left to the sanitizers. libFuzzer calls them through FuzzMain.cpp; the replay test
// calls the same functions on every kept input, so a finding stays fixed in the ordinary build.

namespace sonnetrix::fuzz {

// The WAV header reader on a file holding `data`.
void WaveInfo(const std::uint8_t* data, std::size_t size);
// The worker's header walk and sample loop on a file holding `data`, encoding with the fake
// lame_enc.so that accepts everything (its folder given at build time).
void Worker(const std::uint8_t* data, std::size_t size);
// The INI reader and writer. `data` is "section\0key\0value\0" followed by the file's bytes: the
// file is read, the key written, and the result checked: the write changed one line at most, and
// the key reads back as written.
void Ini(const std::uint8_t* data, std::size_t size);
// The integer parser against an independent reading of the same syntax.
void IntParse(const std::uint8_t* data, std::size_t size);
// The library version-stamp reader on a file holding `data`.
void VersionStamp(const std::uint8_t* data, std::size_t size);
// The source tag reader on a file holding `data` (sniffed as WAV, AIFF or FLAC by its bytes): only
// copied fields come back, each non-empty UTF-8 of at most 1 MiB, and the file is left as it was.
void SourceTags(const std::uint8_t* data, std::size_t size);

// Where the harnesses keep their scratch files (one folder per process, removed at exit).
std::string ScratchDir();

}  // namespace sonnetrix::fuzz
