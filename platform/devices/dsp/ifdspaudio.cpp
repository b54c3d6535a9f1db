// The IF DSP's digital audio (data block kind 1): what its demodulator makes of the strongest
// emitter in the passband, at the rate and channel count the format words set, into a bounded
// buffer that each pull empties by up to one block.
//
// Format words (command 6, one word each): 1 two channels, 2 one channel; 16 32000, 4 16000,
// 8 8000 samples a second. Every format word starts the audio output afresh with an empty
// buffer; before the first the program makes 32000 a second on one channel.
//
// The program makes frames on its own clock (the time base); the buffer holds 16384 samples
// (frames times channels). What a full buffer cannot take is lost from its oldest end and
// counted; nothing is repeated or made up. A pull takes the oldest frames, at most 4095 samples
// and whole frames (both channels carry the same audio): count word, samples (16-bit two's
// complement), trailing word 0.
//
// The squelch (command 17 with 64 on, 128 off; threshold: command 5 with 0x800000 | the level at
// the DSP in 0.1 dB, 12 bits two's complement; the earlier family's program takes it + 300,
// unsigned) gates the audio: while the level in the passband is below the threshold the program
// makes no frames, so nothing muted waits in the buffer when it opens. The gate is looked at with
// every host command.
//
// The samples: with the demodulation that fits the emitter (FM for FM and PM emitters, AM, CW,
// USB or LSB for AM ones) its modulating tone, at an amplitude that follows the deviation
// against half the occupied bandwidth or the AM depth; while its selective-call sequence sounds,
// the sequence's tones in place of the tone (CTCSS and DCS sound beneath it). Noise is added in
// proportion to the noise over the level in the passband; with no emitter it is the floor's
// noise alone. Phases run on from block to block. Any other demodulation gives noise.
#include <algorithm>
#include <cmath>

#include "devices/dsp/ifdsp.h"
#include "scene/broadcast.h"

namespace dsp {

struct IfDspModel::AudioFeed {
  uint32_t rate = 32000, channels = 1;
  uint64_t from = 0;          // time base when the format started
  uint64_t taken = 0;         // frames taken or lost since then
  uint64_t dropped = 0;       // frames lost to a full buffer
  double phase[3] = {};       // the modulating tone and two selective-call tones, cycles
  int emitter = -1;           // emitter whose sequence is counted
  uint64_t emitterFrom = 0;   // frame at which it came in
  uint64_t noise = 0x9E3779B97F4A7C15ull;
  bool gated = false;         // the squelch holds the audio back
};

namespace {
constexpr uint64_t kAudioBuffer = 16384;   // samples
constexpr uint64_t kAudioBlock = 4095;     // samples a pull carries at most
constexpr double kFullTone = 20000.0;      // a full-deviation or 100 % tone
constexpr double kFloorNoise = 3000.0;     // RMS of the noise with nothing in the passband
constexpr uint32_t kDemodAM = 1, kDemodFM = 2, kDemodCW = 4, kDemodUSB = 8, kDemodLSB = 16;
constexpr uint32_t kSquelchOn = 64, kSquelchWord = 0x800000;

uint64_t FramesSince(uint64_t from, uint32_t rate) {
  return uint64_t((unsigned __int128)(os::now_tb() - from) * rate / os::timebase_freq());
}

double Step(double& phase, double hz, double rate) {
  const double s = std::sin(2.0 * M_PI * phase);
  phase += hz / rate;
  phase -= std::floor(phase);
  return s;
}
}  // namespace

IfDspModel::AudioFeed& IfDspModel::Audio() {
  if (!m_pAudio) {
    m_pAudio = std::make_shared<AudioFeed>();
    m_pAudio->from = os::now_tb();
  }
  return *m_pAudio;
}

uint32_t IfDspModel::AudioRate() const { return m_pAudio ? m_pAudio->rate : 32000; }
uint32_t IfDspModel::AudioChannels() const { return m_pAudio ? m_pAudio->channels : 1; }
uint64_t IfDspModel::AudioDropped() const { return m_pAudio ? m_pAudio->dropped : 0; }

void IfDspModel::AudioFormat(uint32_t p) {
  AudioFeed& a = Audio();
  switch (p) {
    case 1: a.channels = 2; break;
    case 2: a.channels = 1; break;
    case 4: a.rate = 16000; break;
    case 8: a.rate = 8000; break;
    case 16: a.rate = 32000; break;
    default: ++m_nErrors; return;
  }
  a.from = os::now_tb();
  a.taken = 0;
}

void IfDspModel::AudioGate() {
  if (!m_pAudio) return;
  AudioFeed& a = *m_pAudio;
  const uint32_t w = Word5(kSquelchWord) & 0xFFF;
  const int32_t threshold = m_nProgramId == image::kProgramEarlier ? int32_t(w) - 300 : int32_t(w << 20) >> 20;
  const bool closed = (m_nModeFlags & kSquelchOn) != 0 && LevelHundredths() / 10 < threshold;
  if (closed == a.gated) return;
  a.gated = closed;
  // what was made meanwhile (behind a closed gate: nothing) is not kept
  if (!closed) a.taken = std::max(a.taken, FramesSince(a.from, a.rate));
}

void IfDspModel::AnswerAudioBlock(const scene::Reading& r) {
  AudioFeed& a = Audio();
  const uint64_t made = FramesSince(a.from, a.rate);
  if (a.gated) a.taken = made;
  const uint64_t room = kAudioBuffer / a.channels;
  const scene::Scene& sc = Sc();
  const scene::Emitter* e =
      (r.hasEmitter && r.emitter >= 0 && std::size_t(r.emitter) < sc.Emitters().size()) ? &sc.Emitters()[size_t(r.emitter)]
                                                                                        : nullptr;
  const double rate = a.rate;
  const double toneHz = e != nullptr ? r.rateHz : 0.0;
  if (made - a.taken > room) {
    const uint64_t lost = made - a.taken - room;
    a.dropped += lost;
    a.taken += lost;
    // the tone ran on meanwhile
    a.phase[0] += std::fmod(double(lost) * toneHz / rate, 1.0);
    a.phase[0] -= std::floor(a.phase[0]);
  }
  const uint64_t n = std::min(made - a.taken, kAudioBlock / a.channels);

  // The tone's amplitude as the demodulator in use makes it of this emitter.
  double amp = 0.0;
  if (e != nullptr) {
    const bool fmLike = r.mod == scene::Mod::FM || r.mod == scene::Mod::PM;
    const bool amDemod = m_nDemod == kDemodAM || m_nDemod == kDemodCW || m_nDemod == kDemodUSB || m_nDemod == kDemodLSB;
    if (fmLike && m_nDemod == kDemodFM) {
      const double dev = r.mod == scene::Mod::PM ? r.devHz * r.rateHz : r.devHz;
      const double half = std::max(double(r.bwHz > 0 ? r.bwHz : BandwidthHz()) / 2.0, 1.0);
      amp = kFullTone * std::min(1.0, dev / half);
    } else if (r.mod == scene::Mod::AM && amDemod) {
      amp = kFullTone * std::clamp(r.depthPct / 100.0, 0.0, 1.0);
    }
  }
  const double snr = e != nullptr ? r.leveldBuV - r.noisedBuV : 0.0;
  const double sigma = kFloorNoise * std::min(1.0, std::pow(10.0, -snr / 20.0));
  const scene::Selcall* sel = (e != nullptr && e->selcall.on && amp > 0.0) ? &e->selcall : nullptr;
  if (r.emitter != a.emitter) {
    a.emitter = r.emitter;
    a.emitterFrom = a.taken;
  }
  const uint64_t period = sel != nullptr ? std::max<uint64_t>(1, uint64_t(sel->periodS * 1e6 / scene::selcall::kSlotUs)) : 1;
  const double ctcss = sel != nullptr ? scene::selcall::CtcssHz(*sel) : 0.0;

  Answer(uint32_t(n * a.channels));
  std::size_t sent = 0;
  for (uint64_t i = 0; i < n; ++i, ++a.taken) {
    double s = 0.0;
    bool voice = true;
    if (sel != nullptr) {
      const uint64_t k = a.taken - a.emitterFrom;
      const uint64_t slot = k * 1'000'000 / (uint64_t(a.rate) * scene::selcall::kSlotUs);
      double hz[2] = {};
      const int tones = scene::selcall::ToneHz(*sel, slot % period, hz);
      for (int t = 0; t < tones; ++t) s += amp / tones * Step(a.phase[1 + t], hz[t], rate);
      voice = tones == 0;
      if (ctcss > 0.0) s += 0.15 * amp * Step(a.phase[2], ctcss, rate);
      s += 0.15 * amp * scene::selcall::DcsLevel(*sel, double(k) / rate);
    }
    const double v = Step(a.phase[0], toneHz, rate);
    if (voice) s += amp * v;
    // two uniform draws: a noise of RMS sigma
    double u = 0.0;
    for (int j = 0; j < 2; ++j) {
      a.noise ^= a.noise << 13;
      a.noise ^= a.noise >> 7;
      a.noise ^= a.noise << 17;
      u += double(a.noise >> 11) / double(1ull << 53) - 0.5;
    }
    s += sigma * u * std::sqrt(6.0);
    const uint32_t w = uint32_t(uint16_t(int16_t(std::lround(std::clamp(s, -32768.0, 32767.0)))));
    for (uint32_t c = 0; c < a.channels; ++c) {
      if (m_Faults.blockCut >= 0 && sent >= std::size_t(m_Faults.blockCut)) continue;
      ++sent;
      Answer(w);
    }
  }
  if (m_Faults.blockCut < 0 || sent >= n * a.channels) Answer(0);
}

}  // namespace dsp
