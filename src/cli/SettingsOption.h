#pragma once

namespace CLI {
class App;
}

namespace sonnetrix {

// Reads the settings file named by --settings, if that option was given, and lets its values
// stand in for the options the command line did not give (--format, --bitrate, --quality, the
// four MP3 flags, --output-dir), as if they had been typed; the caller then checks and applies
// the options as usual. The file is read with the desktop application's rules; a list position
// with no entry selected leaves the converter's own default.
//
// Returns 0, or the exit code for a usage error after reporting it on stderr: a file that is not
// a regular file, cannot be read or is over 1 MiB, or a Bitrate or Quality that is not an integer.
int ApplySettingsOption(CLI::App& app);

}  // namespace sonnetrix
