#include "LameInstance.h"

#include <cstdarg>
#include <mutex>

namespace lame_enc {
namespace {

// libmp3lame fills process-wide tables during lame_init/lame_init_params (always with the same
// values); setting encoders up one at a time keeps two initialisations from racing each other.
std::mutex g_initMutex;

void Silent(const char*, va_list) {}

}  // namespace

LamePtr CreateLame(const LameSettings& settings) {
  std::lock_guard lock(g_initMutex);
  LamePtr lame(lame_init());
  lame_global_flags* gf = lame.get();
  if (gf == nullptr) return nullptr;
  // A library prints nothing on the application's terminal.
  lame_set_errorf(gf, Silent);
  lame_set_debugf(gf, Silent);
  lame_set_msgf(gf, Silent);

  lame_set_num_channels(gf, settings.channels);
  lame_set_in_samplerate(gf, settings.inRate);
  // Keep the input's rate when MPEG has it; otherwise lame picks the output rate and resamples.
  if (settings.keepRate) lame_set_out_samplerate(gf, settings.inRate);
  lame_set_mode(gf, settings.mode);
  lame_set_VBR(gf, vbr_off);
  lame_set_brate(gf, settings.bitrate);
  lame_set_error_protection(gf, settings.crc);
  lame_set_copyright(gf, settings.copyright);
  lame_set_original(gf, settings.original);     // lame's own default is 1: always set it
  lame_set_extension(gf, settings.privateBit);  // the header's private bit
  if (!settings.reservoir) lame_set_disable_reservoir(gf, 1);
  // Plain CBR frames: no Xing/Info/LAME frame at the start (which would also need the file to
  // be rewritten at the end) and no ID3 tags.
  lame_set_bWriteVbrTag(gf, 0);
  lame_set_write_id3tag_automatic(gf, 0);
  // The quality is deliberately left at lame's default (qval 3), which is also what the `lame`
  // command uses when given no -q/-h/-f: the benchmark compares like with like.
  if (lame_init_params(gf) < 0) return nullptr;
  return lame;
}

}  // namespace lame_enc
