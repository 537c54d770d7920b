// One libvorbis encoder in quality (VBR) mode, set up exactly as the oggenc command sets it up for
// the same quality, with the Ogg logical stream that carries its packets when it has one.
#pragma once

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

namespace vorbis_lib {

// Owns the libvorbis and libogg states; each is cleared only if it was initialised, in the reverse
// order. Never moves: libvorbis keeps pointers between the states.
class Encoder {
 public:
  Encoder() {
    vorbis_info_init(&info_);
    vorbis_comment_init(&comment_);
  }
  ~Encoder() {
    if (oggReady_) ogg_stream_clear(&ogg_);
    if (blockReady_) vorbis_block_clear(&block_);
    if (dspReady_) vorbis_dsp_clear(&dsp_);
    vorbis_comment_clear(&comment_);
    vorbis_info_clear(&info_);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The codec alone. False when it cannot be set up; `noMode`, when given, then tells whether
  // libvorbisenc has no mode for these parameters, apart from a failure of the later steps.
  bool SetupCodec(int channels, long rate, float quality, bool* noMode = nullptr) {
    const int init = vorbis_encode_init_vbr(&info_, channels, rate, quality);
    if (noMode != nullptr) *noMode = init == OV_EIMPL;
    if (init != 0) return false;
    if (vorbis_analysis_init(&dsp_, &info_) != 0) return false;
    dspReady_ = true;
    if (vorbis_block_init(&dsp_, &block_) != 0) return false;
    blockReady_ = true;
    return true;
  }
  bool SetupOgg(int serial) {
    if (ogg_stream_init(&ogg_, serial) != 0) return false;
    oggReady_ = true;
    return true;
  }
  bool Setup(int channels, long rate, float quality, int serial, bool* noMode = nullptr) {
    return SetupCodec(channels, rate, quality, noMode) && SetupOgg(serial);
  }

  // Frees the analysis state early (the stream encodes elsewhere); only info_ stays usable.
  void ReleaseAnalysis() {
    if (blockReady_) vorbis_block_clear(&block_);
    if (dspReady_) vorbis_dsp_clear(&dsp_);
    blockReady_ = dspReady_ = false;
  }

  vorbis_info info_;
  vorbis_comment comment_;
  vorbis_dsp_state dsp_;
  vorbis_block block_;
  ogg_stream_state ogg_;

 private:
  bool dspReady_ = false;
  bool blockReady_ = false;
  bool oggReady_ = false;
};

}  // namespace vorbis_lib
