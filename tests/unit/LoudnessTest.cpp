// The loudness meter against libebur128, the reference implementation of EBU R 128, fed the same
// samples: every rate the encoders take, mono and stereo, quiet and silent passages, albums.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <clocale>
#include <cmath>
#include <random>
#include <vector>

#include "tags/FileTagger.h"
#include "tags/Loudness.h"

namespace sonnetrix {
namespace {

struct Reference {
  double loudness;  // LUFS
  double peak;
};

// libebur128's integrated loudness and sample peak of several programmes played in a row.
Reference Ebur128(const std::vector<std::vector<std::int16_t>>& programmes, unsigned channels,
                  unsigned long rate) {
  ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
  for (const auto& samples : programmes) {
    ebur128_add_frames_short(st, samples.data(), samples.size() / channels);
  }
  Reference r{};
  ebur128_loudness_global(st, &r.loudness);
  for (unsigned c = 0; c < channels; ++c) {
    double p = 0;
    ebur128_sample_peak(st, c, &p);
    r.peak = std::max(r.peak, p);
  }
  ebur128_destroy(&st);
  return r;
}

// Noise and a tone at `levelDb`, a passage 30 dB lower and 1.2 s of silence; `seconds` long.
std::vector<std::int16_t> Programme(unsigned channels, unsigned long rate, double levelDb,
                                    double seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 0.2);
  const double amplitude = std::pow(10.0, levelDb / 20);
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<std::int16_t> samples;
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = double(f) / rate;
    const double part = t < seconds * 0.5 ? 1.0 : t < seconds * 0.7 ? 0.0316 : 0.0;
    for (unsigned c = 0; c < channels; ++c) {
      const double v =
          amplitude * part * (0.5 * std::sin(2 * M_PI * (300 + 500 * c) * t) + noise(random));
      samples.push_back(
          static_cast<std::int16_t>(std::clamp(std::lround(v * 32767), -32768L, 32767L)));
    }
  }
  return samples;
}

// The album figure of stereo files, each measured by a meter of its own.
std::optional<ReplayGain> StereoAlbum(const std::vector<std::vector<std::int16_t>>& files,
                                      unsigned long rate) {
  std::vector<std::unique_ptr<LoudnessMeter>> meters;
  std::vector<const LoudnessMeter*> album;
  for (const auto& file : files) {
    meters.push_back(std::make_unique<LoudnessMeter>(2, rate));
    meters.back()->Add(file);
    album.push_back(meters.back().get());
  }
  return LoudnessMeter::Album(album);
}

TEST(Loudness, TrackMatchesLibebur128AtEveryRateAndLayout) {
  for (unsigned long rate : {8000ul, 11025ul, 22050ul, 32000ul, 44100ul, 48000ul, 96000ul}) {
    for (unsigned channels : {1u, 2u}) {
      for (double level : {-1.0, -20.0, -45.0}) {
        SCOPED_TRACE(testing::Message()
                     << rate << " Hz, " << channels << " ch, " << level << " dB");
        const auto samples = Programme(channels, rate, level, 6.35, unsigned(rate) + channels);
        LoudnessMeter meter(channels, rate);
        // Uneven pieces, as the encoders' chunk sizes give them.
        for (std::size_t at = 0; at < samples.size();) {
          const std::size_t n = std::min<std::size_t>(channels * 1153, samples.size() - at);
          meter.Add({samples.data() + at, n});
          at += n;
        }
        const Reference reference = Ebur128({samples}, channels, rate);
        const std::optional<ReplayGain> gain = meter.Track();
        ASSERT_TRUE(gain.has_value());
        EXPECT_NEAR(gain->gain, -18 - reference.loudness, 0.01);
        EXPECT_NEAR(gain->peak, reference.peak, 1e-6);
      }
    }
  }
}

TEST(Loudness, AlbumIsTheConcatenationsMeasure) {
  const unsigned long rate = 44100;
  const std::vector<std::vector<std::int16_t>> files = {Programme(2, rate, -3, 3.0, 1),
                                                        Programme(2, rate, -25, 4.2, 2),
                                                        Programme(2, rate, -12, 2.5, 3)};
  const Reference reference = Ebur128(files, 2, rate);
  const std::optional<ReplayGain> gain = StereoAlbum(files, rate);
  ASSERT_TRUE(gain.has_value());
  EXPECT_NEAR(gain->gain, -18 - reference.loudness, 0.02);
  EXPECT_NEAR(gain->peak, reference.peak, 1e-6);
  // Not the mean of the tracks' gains: the loud file dominates.
  const auto trackGain = [&](std::size_t i) {
    LoudnessMeter meter(2, rate);
    meter.Add(files[i]);
    return meter.Track()->gain;
  };
  EXPECT_LT(gain->gain, (trackGain(0) + trackGain(1)) / 2 - 3);
}

// A tone of `frequency` at `levelDb`, `seconds` long, louder by `tailDb` in its last `tailSeconds`.
std::vector<std::int16_t> Tone(unsigned channels, unsigned long rate, double frequency,
                               double levelDb, double seconds, double tailSeconds = 0,
                               double tailDb = 0) {
  const auto frames = static_cast<std::size_t>(std::lround(seconds * rate));
  const auto tailFrom = frames - static_cast<std::size_t>(std::lround(tailSeconds * rate));
  std::vector<std::int16_t> samples;
  for (std::size_t f = 0; f < frames; ++f) {
    const double db = levelDb + (f >= tailFrom ? tailDb : 0);
    const double v = std::pow(10.0, db / 20) * std::sin(2 * M_PI * frequency * double(f) / rate);
    for (unsigned c = 0; c < channels; ++c) {
      samples.push_back(static_cast<std::int16_t>(std::lround(v * 32767)));
    }
  }
  return samples;
}

TEST(Loudness, TheLastBlockAndShortClipsCountAsLibebur128CountsThem) {
  struct Case {
    const char* what;
    std::vector<std::int16_t> samples;
  };
  const unsigned long rate = 44100;
  const Case cases[] = {
      // Quiet, then its loudest 400 ms at the very end: only the last blocks hold them.
      {"loud end", Tone(2, rate, 997, -40, 3.0, 0.4, 37)},
      {"loud end, partial step", Tone(2, rate, 997, -40, 3.05, 0.45, 37)},
      {"0.40 s clip", Tone(2, rate, 997, -6, 0.40)},
      {"0.45 s clip", Tone(2, rate, 997, -6, 0.45)},
      {"0.5 s clip, loud end", Tone(2, rate, 997, -50, 0.5, 0.1, 44)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoudnessMeter meter(2, rate);
    meter.Add(c.samples);
    const Reference reference = Ebur128({c.samples}, 2, rate);
    const std::optional<ReplayGain> gain = meter.Track();
    ASSERT_TRUE(gain.has_value());
    EXPECT_NEAR(gain->gain, -18 - reference.loudness, 0.01);
  }
}

TEST(Loudness, AnUnfinishedStepCountsOnceInTheAlbum) {
  // Quiet files whose loud part is an unfinished last step: the next file completes that step,
  // and no later file sees it again.
  const unsigned long rate = 44100;
  const std::vector<std::vector<std::int16_t>> files = {Tone(2, rate, 997, -45, 1.08, 0.08, 42),
                                                        Tone(2, rate, 997, -45, 1.25, 0.05, 40),
                                                        Tone(2, rate, 997, -45, 1.6)};
  const std::optional<ReplayGain> gain = StereoAlbum(files, rate);
  ASSERT_TRUE(gain.has_value());
  // Each file's steps keep its own grid, so the blocks around a join differ a little from the
  // concatenation's: a few tenths of a dB here, where the loud parts are all at joins. Losing the
  // unfinished steps, or counting one twice, is off by dBs.
  EXPECT_NEAR(gain->gain, -18 - Ebur128(files, 2, rate).loudness, 0.4);
}

TEST(Loudness, RatesBelowTheWeightingsRangeMeasureAsTheSameSoundAtAUsualRate) {
  // A 300 Hz tone with a quieter passage, at 48 kHz and at slow rates (down to a rate at which
  // K-weighting cannot be built directly): the same sound, the same loudness.
  const auto programme = [](unsigned long rate) {
    std::vector<std::int16_t> samples = Tone(2, rate, 300, -9, 2.0);
    const std::vector<std::int16_t> quiet = Tone(2, rate, 300, -25, 1.0);
    samples.insert(samples.end(), quiet.begin(), quiet.end());
    return samples;
  };
  LoudnessMeter usual(2, 48000);
  usual.Add(programme(48000));
  const double expected = usual.Track()->gain;
  for (unsigned long rate : {1000ul, 2000ul, 3000ul, 3400ul, 4000ul, 6000ul, 7999ul}) {
    SCOPED_TRACE(testing::Message() << rate << " Hz");
    LoudnessMeter slow(2, rate);
    const std::vector<std::int16_t> samples = programme(rate);
    for (std::size_t at = 0; at < samples.size(); at += 2 * 331) {
      slow.Add({samples.data() + at, std::min<std::size_t>(2 * 331, samples.size() - at)});
    }
    const std::optional<ReplayGain> gain = slow.Track();
    ASSERT_TRUE(gain.has_value());
    EXPECT_NEAR(gain->gain, expected, 0.25);
    // Nor does such a file spoil the album it is part of.
    const LoudnessMeter* album[] = {&slow, &usual};
    EXPECT_NEAR(LoudnessMeter::Album(album)->gain, expected, 0.25);
  }
}

TEST(Loudness, SilenceAndTooShortHaveNoGainAndFiguresIgnoreTheLocale) {
  LoudnessMeter silent(2, 44100);
  const std::vector<std::int16_t> zeros(2 * 44100 * 2, 0);
  silent.Add(zeros);
  EXPECT_FALSE(silent.Track().has_value());
  LoudnessMeter brief(1, 48000);
  const std::vector<std::int16_t> loud(48000 * 3 / 10, 20000);  // 300 ms: no whole block
  brief.Add(loud);
  EXPECT_FALSE(brief.Track().has_value());
  const LoudnessMeter* none[] = {&silent, &silent};
  EXPECT_FALSE(LoudnessMeter::Album(none).has_value());
  // After a long silence (denormal territory for a naive filter) the meter still measures.
  LoudnessMeter late(2, 8000);
  late.Add(std::vector<std::int16_t>(2 * 8000 * 60, 0));
  const auto tone = Programme(2, 8000, -10, 2.0, 9);
  late.Add(tone);
  EXPECT_TRUE(late.Track().has_value());

  // A locale with a decimal comma must not reach the tags.
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  const std::string restore = saved ? saved : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    EXPECT_EQ(FormatGain(-6.4849), "-6.48 dB");
    EXPECT_EQ(FormatPeak(0.5), "0.500000");
  }
  std::setlocale(LC_NUMERIC, restore.c_str());
  EXPECT_EQ(FormatGain(2.1), "2.10 dB");
}

}  // namespace
}  // namespace sonnetrix
