// One configured libmp3lame encoder, as every stream and every segment of lame_enc.so makes it.
#pragma once

#include <lame/lame.h>

#include <memory>

namespace lame_enc {

struct LameCloser {
  void operator()(lame_global_flags* flags) const { lame_close(flags); }
};
using LamePtr = std::unique_ptr<lame_global_flags, LameCloser>;

struct LameSettings {
  int channels = 2;      // input channels: 1 (mono) or 2 (interleaved)
  int inRate = 44100;    // input sample rate, Hz
  bool keepRate = true;  // the output keeps the input's rate (an MPEG rate); otherwise lame picks
  MPEG_mode mode = STEREO;
  int bitrate = 128;  // kbit/s, legal at the output rate
  bool crc = false, copyright = false, original = false, privateBit = false;
  bool reservoir = true;  // the bit reservoir; only a segment's last-resort attempt turns it off
};

// A new encoder with `settings`, past lame_init_params; nullptr when lame refuses them or runs out
// of memory. Safe to call from any thread (initialisations are serialised).
LamePtr CreateLame(const LameSettings& settings);

}  // namespace lame_enc
