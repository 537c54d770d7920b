#pragma once

#include <string>
#include <string_view>

namespace sonnetrix {

// To be called first thing in main, before any file is opened or any thread started.
//
// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that no file opened later
// takes one of their numbers and then receives what the program writes to standard output or
// errors. Also makes a write to a pipe or socket whose reader has gone fail with EPIPE instead of
// ending the process (SIGPIPE ignored; an exec'd child inherits that and must reset it).
//
// Returns false when a closed descriptor could not be filled; the process must not go on then.
[[nodiscard]] bool PrepareStandardStreams();

// `text` with every control character (below 0x20, and 0x7F) written as \xNN, so that a name or
// value a user gave can be shown on a terminal without acting on it. Other bytes, UTF-8
// sequences included, are kept.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace sonnetrix
