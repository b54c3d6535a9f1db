/*
 * Simulates the DSP from program load to measurement answers. Host words go through HostWord,
 * which moves from loader image through echo, program image and start-up tables to the running
 * state. There a word queued before a host command becomes its parameter, and words after it
 * complete commands that need more. Execute then changes settings or pushes answers into the
 * port's receive queue, with levels computed from the scene and the front end at that moment. A
 * measurement request only starts a timer; its completion sends the sequence number, and command
 * 12 fetches the values.
 */
#include "devices/dsp/ifdsp.h"

#include <algorithm>
#include <cmath>

#include "devices/recordlog.h"
#include "devices/signalpath.h"
#include "devices/testgen/combgen.h"

namespace dsp {

namespace image {
// Sums modulo 2^24, so 0xFFFFFF and 2 give 1. Wrap-around of the 32-bit sum does no harm, as 2^24
// divides 2^32.
uint32_t Checksum(const uint32_t* words, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += words[i] & 0xFFFFFF;
  return sum & 0xFFFFFF;
}
}  // namespace image

namespace {

// The DSP program's own bandwidth tables, by the index the host sends.
constexpr uint32_t kIfBw[] = {150,    300,    600,    1500,    2400,    6000,    9000,    12000,
                              15000,  30000,  50000,  120000,  150000,  250000,  300000,  500000,
                              800000, 1000000, 1250000, 1500000, 2000000, 5000000, 8000000, 10000000};
constexpr uint32_t kPanBw[] = {10000,  25000,  50000,  100000,  150000,  256000,  300000,
                               400000, 600000, 800000, 1200000, 2400000, 4800000, 9600000};
constexpr uint32_t kPScanStep[] = {125, 250, 500, 625, 1250, 2500, 3125, 6250, 12500, 25000, 50000, 100000};

constexpr std::size_t kMaxImage = 300000;
constexpr std::size_t kMaxQueued = 16;
constexpr uint32_t kDefaultMeasureUs = 10000;
constexpr std::size_t kSpectrumBins = 512;
constexpr uint32_t kStartupBlocks = 8;
// Sensor bits of command 16 and the codes of the measurement requests.
constexpr uint32_t kSenseLevel = 0x10000, kSenseOffset = 0x20000, kSenseBandwidth = 0x40000;
constexpr uint32_t kReqLevel = 0x40, kReqOffset = 0x80, kReqModulation = 0x100, kReqBandwidth = 0x8000;
// The word of a value nobody asked for (the bandwidth's is all ones).
constexpr uint32_t kNoValue = 0x7FFFFF;
// The equaliser ahead of the IF panorama: that of the widest bandwidth, at its sample rate.
constexpr uint32_t kPanoramaEqualiser = 23;
constexpr double kPanoramaRate = 12.8e6;
// Spectra an average takes before it becomes a running one.
constexpr uint32_t kAverageFrames = 16;

// Saturates to the signed 24-bit range and returns two's complement: -1 becomes 0xFFFFFF, 9000000
// becomes 0x7FFFFF.
uint32_t W24(int64_t v) {
  v = std::clamp<int64_t>(v, -0x800000, 0x7FFFFF);
  return uint32_t(v) & 0xFFFFFF;
}

// Sign-extends the low 12 bits: 0x7FF is 2047, 0x800 is -2048.
int32_t Signed12(uint32_t v) {
  v &= 0xFFF;
  return (v & 0x800) ? int32_t(v) - 0x1000 : int32_t(v);
}

}  // namespace

IfDspModel::IfDspModel(devices::Hi08& port, const scene::Scene* sc) : m_Port(port), m_pScene(sc) {
  m_Port.SetPeer(this);
}

bool IfDspModel::OnHostWord(uint32_t word) {
  if (m_bStall) return false;
  HostWord(word);
  return true;
}

bool IfDspModel::OnHostCommand(uint8_t hv) {
  if (m_bHold) return false;
  HostCommand(hv);
  return true;
}

// Holding the line only stops the timer; the state is cleared when the line is released.
void IfDspModel::OnReset(bool held) {
  if (held) CancelTimer();
  else Reset();
}

void IfDspModel::SetBusy(bool on) {
  m_bBusy = on;
  m_Port.SetDspFlags(false, on);
}

void IfDspModel::SetStalledTransmit(bool on) {
  m_bStall = on;
  uint32_t w;
  if (!on && m_Port.TakeTx(&w)) HostWord(w);
}

void IfDspModel::SetCommandHeld(bool on) {
  m_bHold = on;
  if (!on && (m_Port.Cvr() & devices::Hi08::kCVR_HC)) {
    m_Port.AckCommand();
    HostCommand(m_Port.Cvr() & 0x7F);
  }
}

// The timer's callback captures this object, so it must be cancelled before the object goes.
IfDspModel::~IfDspModel() {
  CancelTimer();
  m_Port.SetPeer(nullptr);
}

void IfDspModel::CancelTimer() {
  if (m_nTimer) os::cancel_event(m_nTimer);
  m_nTimer = 0;
}

// Returns to waiting for a loader image. Bandwidth code 17 is 1 MHz, a measure word with mantissa
// 0 means the default 10 ms, and averaging code 3 is none. Fault settings, the error count, the
// command log and data given through SetBlockData stay, and the busy flag is applied to the port
// again.
void IfDspModel::Reset() {
  CancelTimer();
  m_Phase = Phase::Boot;
  m_Loader = {};
  m_Program = {};
  m_nLoaderId = m_nProgramId = 0;
  m_Startup.clear();
  m_In.clear();
  m_bCollecting = false;
  m_nFreq = 0;
  m_pFeed.reset();
  m_pAudio.reset();
  m_nBwCode = 17;
  m_nPanCode = 0;
  m_nDemod = 2;
  m_nDetector = 1;
  m_nModeFlags = 0;
  m_nRxGain = 0;
  m_nIfAtt = 0;
  m_nPreFilterCode = 8;
  m_bAmp1 = m_bAmp2 = true;
  m_nMeasureWord = 0x40000;
  m_Word5.clear();
  m_nSensorBits = kSenseLevel;
  m_nBwMode = 0;
  m_nAverage = 3;
  ClearHold();
  m_Equalisers.clear();
  m_bSpectrum = m_bPScan = false;
  m_bPending = false;
  m_nSeq = m_nCode = m_nStale = 0;
  m_Port.SetDspFlags(false, m_bBusy);
}

uint32_t IfDspModel::BandwidthHz() const {
  return m_nBwCode < std::size(kIfBw) ? kIfBw[m_nBwCode] : kIfBw[std::size(kIfBw) - 1];
}

// The word holds a 12-bit mantissa in steps of 250 us and a power of ten: 0x41004 has mantissa 4
// and exponent 1, so 1000 us x 10 = 10 ms. Stopping at one hour keeps the product inside 64 bits
// and the result inside 32.
uint32_t IfDspModel::MeasureTimeUs() const {
  uint32_t mant = m_nMeasureWord & 0xFFF, exp = (m_nMeasureWord >> 12) & 0x3F;
  if (mant == 0) return kDefaultMeasureUs;
  uint64_t us = uint64_t(mant) * 250;
  for (uint32_t i = 0; i < exp && us < 3'600'000'000ull; ++i) us *= 10;
  return uint32_t(std::min<uint64_t>(us, 3'600'000'000ull));
}

uint32_t IfDspModel::Word5(uint32_t selector) const {
  auto it = m_Word5.find(selector);
  return it == m_Word5.end() ? 0 : it->second;
}

double IfDspModel::IfSectionGaindB() const {
  return devices::IfSectionGain::Gain(m_nIfAtt, m_nPreFilterCode, m_bAmp1, m_bAmp2);
}

bool IfDspModel::FrequencyDisagrees() const {
  if (!m_FrontEnd) return false;
  const uint64_t rx = m_FrontEnd().rxHz;
  return (rx > m_nFreq ? rx - m_nFreq : m_nFreq - rx) > 1000;
}

IfDspModel::FrontEnd IfDspModel::Reception() const {
  FrontEnd fe{true, m_nFreq, 0.0, 0.0};
  if (m_FrontEnd) fe = m_FrontEnd();
  fe.gaindB = GaindB();
  return fe;
}

double IfDspModel::GaindB() const {
  if (!m_FrontEnd) return m_nRxGain / 10.0;
  return m_FrontEnd().gaindB + IfSectionGaindB();
}

// What reaches the DSP in a bandwidth, referred to the antenna: the scene where the hardware
// passes the received frequency, the scene's noise elsewhere, and the receiver's own noise.
scene::Reading IfDspModel::Look(uint32_t bwHz, FrontEnd* out) const {
  const scene::Scene& sc = Sc();
  if (!m_FrontEnd) return sc.Observe(m_nFreq, bwHz);
  FrontEnd fe = m_FrontEnd();
  if (out) *out = fe;
  scene::Reading r;
  if (fe.passes) {
    r = sc.Observe(fe.rxHz, bwHz);
  } else {
    r.leveldBuV = r.noisedBuV = sc.NoiseIn(bwHz);
  }
  r.leveldBuV -= fe.antennaLossdB;
  r.noisedBuV -= fe.antennaLossdB;
  // Added as power after the antenna loss, so the loss does not weaken the test signal; the noise
  // reading is left alone. A non-finite level means no signal.
  if (m_TestSignal) {
    const double t = m_TestSignal(fe.rxHz, bwHz);
    if (std::isfinite(t)) r.leveldBuV = 10.0 * std::log10(std::pow(10.0, r.leveldBuV / 10.0) + std::pow(10.0, t / 10.0));
  }
  // The receiver's own noise grows with bandwidth: 10 kHz adds 10 dB to the per-kHz figure. Summed
  // as power, it raises a level equal to it by 3 dB and hardly changes one far above it.
  const double own = kThermaldBuVperkHz + fe.noiseFigdB + 10.0 * std::log10(std::max<uint32_t>(bwHz, 1) / 1000.0);
  auto sum = [own](double l) { return 10.0 * std::log10(std::pow(10.0, l / 10.0) + std::pow(10.0, own / 10.0)); };
  r.leveldBuV = sum(r.leveldBuV);
  r.noisedBuV = sum(r.noisedBuV);
  return r;
}

scene::Reading IfDspModel::Look() const { return Look(BandwidthHz(), nullptr); }

// The levels of the spectrum bins around the received frequency, referred to the antenna.
// n levels bin apart; centred puts the middle one ((n - 1) / 2) on the received frequency.
void IfDspModel::SpectrumLevels(uint32_t bin, std::size_t n, std::vector<double>& lv, bool centred) const {
  const scene::Scene& sc = Sc();
  FrontEnd fe;
  if (m_FrontEnd) fe = m_FrontEnd();
  const uint64_t centre = m_FrontEnd ? fe.rxHz : m_nFreq;
  // With 512 bins the offset is 255 bins when centred and 256 otherwise. Near zero the start stays
  // at 0, since the unsigned difference would wrap.
  const uint64_t half = uint64_t(bin) * (centred ? (n - 1) / 2 : n / 2);
  sc.Spectrum(centre > half ? centre - half : 0, bin, n, lv);
  if (!m_FrontEnd) return;
  const double own = kThermaldBuVperkHz + fe.noiseFigdB + 10.0 * std::log10(bin / 1000.0);
  for (double& d : lv) {
    if (!fe.passes) d = sc.NoiseIn(bin);
    d = 10.0 * std::log10(std::pow(10.0, d / 10.0) + std::pow(10.0, own / 10.0));
  }
}

int32_t IfDspModel::LevelHundredths() const {
  if (!m_FrontEnd) return int32_t(std::lround(Look().leveldBuV * 100.0)) + m_nRxGain * 10;
  FrontEnd fe;
  scene::Reading r = Look(BandwidthHz(), &fe);
  return int32_t(std::lround((r.leveldBuV + fe.gaindB + IfSectionGaindB()) * 100.0));
}

// Looks at the whole 10 MHz and leaves the IF section's gain out, as this is the level ahead of
// it.
int32_t IfDspModel::IfInputTenths() const {
  if (!m_FrontEnd) return int32_t(std::lround(Sc().Observe(m_nFreq, 10'000'000).leveldBuV * 10.0));
  FrontEnd fe;
  scene::Reading r = Look(10'000'000, &fe);
  return int32_t(std::lround((r.leveldBuV + fe.gaindB) * 10.0));
}

// Drops the word when answers are switched off or the queue is full, so the host then finds fewer
// words than it expects.
void IfDspModel::Answer(uint32_t w) {
  if (m_Faults.noAnswer || m_Port.RxQueued() >= kMaxRx) return;
  m_Port.PushRx(w & 0xFFFFFF);
}

// ---- boot and program load -------------------------------------------------------------------

void IfDspModel::TakeImageWord(Image& img, uint32_t w, bool loader) {
  // The first word sets the countdown: a count of 100 expects 102 more. A count of 0 or above
  // kMaxImage halts the model, which then ignores words until a reset.
  if (img.words.empty()) {
    if (w == 0 || w > kMaxImage) {
      ++m_nErrors;
      m_Phase = Phase::Halted;
      return;
    }
    img.expect = w + 2;   // load address, the payload, the checksum
    img.words.reserve(w + 3);
    img.words.push_back(w);
    return;
  }
  img.words.push_back(w);
  if (--img.expect > 0) return;
  const auto& v = img.words;
  // The checksum covers the count and address too. The first payload word, v[2], is the identity
  // that decides whether the image is accepted.
  bool ok = v.size() >= 4 && image::Checksum(v.data(), v.size() - 1) == v.back();
  uint32_t id = v.size() >= 3 ? v[2] : 0;
  if (!ok) {
    ++m_nErrors;
    m_Phase = Phase::Halted;   // a broken image never starts: the host's read times out
    return;
  }
  if (loader) {
    if (id != image::kLoaderKZ720 && id != image::kLoaderEarlier) {
      m_Phase = Phase::Halted;
      return;
    }
    m_nLoaderId = id;
    m_Phase = Phase::Handshake;
  } else {
    if (id != image::kProgramKZ720 && id != image::kProgramEarlier) {
      m_Phase = Phase::Halted;
      return;
    }
    m_nProgramId = id;
    m_Phase = Phase::Startup;
    m_Startup.clear();
  }
}

// The program's start-up words: the earlier family takes two, this receiver's program three
// and then eight gain tables of (index, count, count entries).
void IfDspModel::StartupWord(uint32_t w) {
  m_Startup.push_back(w);
  if (m_nProgramId == image::kProgramEarlier) {
    if (m_Startup.size() >= 2) m_Phase = Phase::Running;
    return;
  }
  // Walks the tables again from the start with every word, as only their counts tell where they
  // end. With eight empty tables the start-up is 3 + 8 x 2 = 19 words.
  std::size_t pos = 3;
  for (uint32_t b = 0; b < kStartupBlocks; ++b) {
    if (pos + 2 > m_Startup.size()) return;
    uint32_t cnt = m_Startup[pos + 1];
    if (cnt > 64) {   // not a table: take it as the end of the start-up
      ++m_nErrors;
      m_Phase = Phase::Running;
      return;
    }
    pos += 2 + cnt;
  }
  if (pos <= m_Startup.size()) m_Phase = Phase::Running;
}

void IfDspModel::HostWord(uint32_t w) {
  w &= 0xFFFFFF;
  switch (m_Phase) {
    case Phase::Boot: TakeImageWord(m_Loader, w, true); return;
    case Phase::Handshake:
      // A non-zero echoXor spoils the echo the host compares; the model goes on to the program
      // either way.
      Answer(w ^ (m_Faults.echoXor & 0xFFFFFF));
      if (m_nLoaderId == image::kLoaderEarlier) Answer(image::kReadyWord);
      m_Phase = Phase::Program;
      return;
    case Phase::Program: TakeImageWord(m_Program, w, false); return;
    case Phase::Startup: StartupWord(w); return;
    case Phase::Halted: return;
    case Phase::Running: break;
  }
  // Words a command still waits for bypass the parameter queue, and the last one runs the command.
  if (m_bCollecting) {
    m_Cur.extra.push_back(w);
    if (!NeedsMore(m_Cur)) {
      m_bCollecting = false;
      Execute(m_Cur);
    }
    return;
  }
  if (m_In.size() >= kMaxQueued) {
    ++m_nErrors;
    return;
  }
  m_In.push_back(w);
}

// ---- host commands ---------------------------------------------------------------------------

bool IfDspModel::NeedsMore(const Command& c) const {
  // Counts the words due after the command. Vector 26 needs two for a scale and four per tap, so
  // three taps make 14; the cap of 64 taps limits the wait to 258 words.
  std::size_t want = 0;
  switch (c.vector) {
    case 18: case 23: case 29: case 30: case 31: case 32: want = 1; break;
    case 26: want = 2 + 4 * std::min<uint32_t>((c.param >> 12) & 0xFFF, 64); break;
    case 37: want = ((c.param & 0xF80000) == 0 && (c.param & 0x30000) != 0) ? 1 : 0; break;
    default: break;
  }
  return c.extra.size() < want;
}

void IfDspModel::HostCommand(uint32_t hv) {
  if (hv < 0x32) {
    ++m_nErrors;   // below the host-command table of the program
    return;
  }
  if (m_Phase == Phase::Startup) {
    ++m_nErrors;   // start-up cut short: the program runs with what it has
    m_Phase = Phase::Running;
  }
  if (m_Phase != Phase::Running) {
    ++m_nErrors;
    return;
  }
  if (m_bCollecting) {   // the previous command never got its words
    ++m_nErrors;
    m_bCollecting = false;
  }
  Command c;
  // Vectors start at 0x32, so 0x42 is command 16.
  c.vector = hv - 0x32;
  // The parameter is sent ahead of the command. Only the first queued word is used; the rest count
  // as errors and are dropped, so they cannot pass as the next command's parameter.
  if (!m_In.empty()) {
    c.hasParam = true;
    c.param = m_In.front();
    m_In.pop_front();
    if (!m_In.empty()) {
      m_nErrors += uint32_t(m_In.size());
      m_In.clear();
    }
  }
  if (NeedsMore(c)) {
    m_Cur = c;
    m_bCollecting = true;
    return;
  }
  Execute(c);
}

// One request is pending at a time: a new one replaces the old and starts a full measuring time.
// With noCompletion set it stays pending without a timer, and CompleteNow can still finish it.
void IfDspModel::Request(uint32_t seq, uint32_t code) {
  CancelTimer();
  m_bPending = true;
  m_nSeq = seq;
  m_nCode = code;
  m_nStale = m_Faults.wrongSeq;
  if (m_Faults.noCompletion) return;
  m_nTimer = os::schedule_in(os::us_to_ticks(MeasureTimeUs()), [this] {
    // The event has fired, so its handle is cleared first; Complete may store a new one that must
    // not be overwritten.
    m_nTimer = 0;
    Complete();
  });
}

void IfDspModel::CompleteNow() {
  if (!m_bPending) return;
  CancelTimer();
  Complete();
}

void IfDspModel::Complete() {
  if (!m_bPending) return;
  // Each stale round sends a number 128 away, such as 72 for 200, and waits another measuring time
  // before the next try.
  if (m_nStale > 0) {
    --m_nStale;
    Answer((m_nSeq + 128) & 0xFF);   // an answer the host must not take for this request
    m_nTimer = os::schedule_in(os::us_to_ticks(MeasureTimeUs()), [this] {
      m_nTimer = 0;
      Complete();
    });
    return;
  }
  // m_nCode stays after completion, since AnswerResults uses it to choose the values.
  m_bPending = false;
  Answer(m_nSeq);
}

void IfDspModel::AnswerLevel(bool asked) {
  if (!asked) {
    for (int i = 0; i < 4; ++i) Answer(kNoValue);
    return;
  }
  const int32_t lvl = LevelHundredths();
  const scene::Reading r = Look();
  const int32_t crest =
      (r.hasEmitter && r.mod == scene::Mod::AM) ? int32_t(std::lround(2000.0 * std::log10(1.0 + r.depthPct / 100.0))) : 0;
  // peak, average, RMS, fast
  Answer(W24(lvl + crest));
  Answer(W24(lvl));
  Answer(W24(lvl));
  Answer(W24(lvl));
}

// Vector 8 offset, 9 FM deviation (three words), 10 AM depth (three words), 11 phase deviation.
void IfDspModel::AnswerModulation(uint32_t vector, bool asked) {
  const int words = vector == 9 || vector == 10 ? 3 : 1;
  if (!asked) {
    for (int i = 0; i < words; ++i) Answer(kNoValue);
    return;
  }
  // For PM, devHz is used as the phase deviation, and multiplying by the rate gives hertz. For FM
  // the division goes the other way: 3000 Hz at a 1000 Hz rate is 3 rad, sent as 3000. Depth is
  // sent in hundredths of a percent.
  const scene::Reading r = Look();
  uint32_t w = 0;
  switch (vector) {
    case 8: w = W24(r.offsetHz); break;
    case 9: w = W24(std::llround(r.mod == scene::Mod::PM ? r.devHz * r.rateHz : r.devHz)); break;
    case 10: w = uint32_t(std::lround(r.depthPct * 100.0)); break;
    default: {
      const double pm =
          r.mod == scene::Mod::PM ? r.devHz : (r.mod == scene::Mod::FM && r.rateHz > 0 ? r.devHz / r.rateHz : 0.0);
      w = W24(std::llround(pm * 1000.0));
    }
  }
  for (int i = 0; i < words; ++i) Answer(w);
}

// Splits the 32-bit width into its low 24 and high 8 bits. The level is rounded from hundredths to
// tenths, halves away from zero: 1235 gives 124, -1235 gives -124.
void IfDspModel::AnswerBandwidth(bool asked) {
  const uint32_t bw = asked ? MeasuredWidthHz() : 0xFFFFFFFFu;
  Answer(bw & 0xFFFFFF);
  Answer(bw >> 24);
  if (!asked) {
    Answer(kNoValue);
    return;
  }
  const int32_t lvl = LevelHundredths();
  Answer(W24((lvl + (lvl >= 0 ? 5 : -5)) / 10));
}

// Produces 15 words whatever was requested, so values are found by position. A modulation request
// also gives level and offset, a bandwidth request everything; with no request since the reset all
// are marked as not asked for.
void IfDspModel::AnswerResults() {
  const uint32_t c = m_nCode;
  const bool offset = c == kReqOffset || c == kReqModulation || c == kReqBandwidth;
  const bool modulation = c == kReqModulation || c == kReqBandwidth;
  AnswerLevel(c != 0);
  AnswerModulation(8, offset);
  AnswerModulation(10, modulation);
  AnswerModulation(9, modulation);
  AnswerModulation(11, modulation);
  AnswerBandwidth(c == kReqBandwidth);
}

const std::vector<std::complex<double>>& IfDspModel::Equaliser(uint32_t id) const {
  static const std::vector<std::complex<double>> kNone;
  auto it = m_Equalisers.find(id);
  return it == m_Equalisers.end() ? kNone : it->second;
}

// Gives the gain relative to the IF response at the centre, times the taps summed as a FIR
// response at this offset. The floor of 1e-6 keeps the logarithm finite and the result at -120 dB
// or more.
double IfDspModel::PanoramaResponsedB(double offsetHz) const {
  using devices::CombGenerator;
  std::complex<double> h = CombGenerator::IfResponse(offsetHz) / CombGenerator::IfResponse(0.0);
  const auto& taps = Equaliser(kPanoramaEqualiser);
  if (!taps.empty()) {
    std::complex<double> e = 0.0;
    for (std::size_t k = 0; k < taps.size(); ++k)
      e += taps[k] * std::polar(1.0, -2.0 * M_PI * offsetHz * double(k) / kPanoramaRate);
    h *= e;
  }
  return 20.0 * std::log10(std::max(std::abs(h), 1e-6));
}

// A value of the DSP's floating-point format: mantissa word (24 bits, two's complement) times
// two to the power of the exponent word less 150.
namespace {
// The two shifts sign-extend the mantissa. 0x400000 with exponent 128 is 2^22 x 2^-22 = 1.
double DspFloat(uint32_t mantissa, uint32_t exponent) {
  const int32_t m = int32_t(mantissa << 8) >> 8;
  return m == 0 ? 0.0 : std::ldexp(double(m), int(exponent & 0x1FF) - 150);
}
}  // namespace

// Word pairs give the scale, then the real and imaginary part of each tap. NeedsMore awaits at
// most 64 taps, so a larger count is ignored here. A zero scale counts as 1.
void IfDspModel::TakeEqualiser(const Command& c) {
  const uint32_t n = (c.param >> 12) & 0xFFF, id = c.param & 0xFFF;
  if (c.extra.size() < 2 + 4 * std::size_t(n)) return;
  double scale = DspFloat(c.extra[0], c.extra[1]);
  if (scale == 0.0) scale = 1.0;
  std::vector<std::complex<double>> taps;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t* w = &c.extra[2 + 4 * std::size_t(k)];
    taps.emplace_back(scale * DspFloat(w[0], w[1]), scale * DspFloat(w[2], w[3]));
  }
  m_Equalisers[id] = std::move(taps);
  // Held spectra were shaped by the old taps and cannot be combined with new ones.
  if (id == kPanoramaEqualiser) ClearHold();
}

// Code 0 keeps the minimum, 1 the maximum, 2 an average; 3 leaves the spectrum as it is. Values
// are combined as linear power: 10 dB and 20 dB average (10 + 100) / 2 = 55, which is 174 tenths.
// A new frame's weight falls to 1/16 and stays there, so the average follows later changes. A
// different number of bins starts afresh.
void IfDspModel::Combine(std::vector<int32_t>& tenths) {
  if (m_nAverage > 2) return;
  if (m_Held.size() != tenths.size()) {
    m_Held.assign(tenths.size(), 0.0);
    m_nHeldFrames = 0;
  }
  const uint32_t frames = std::min(++m_nHeldFrames, kAverageFrames);
  for (std::size_t i = 0; i < tenths.size(); ++i) {
    const double p = std::pow(10.0, tenths[i] / 100.0);
    double& h = m_Held[i];
    if (m_nHeldFrames == 1) h = p;
    else if (m_nAverage == 0) h = std::min(h, p);
    else if (m_nAverage == 1) h = std::max(h, p);
    else h += (p - h) / double(frames);
    tenths[i] = int32_t(std::lround(100.0 * std::log10(h)));
  }
}

// Data set here replaces the model's own answer for its kind, except for kind 2, which AnswerBlock
// computes itself.
void IfDspModel::SetBlockData(uint32_t kind, std::vector<uint32_t> items) {
  if (items.size() > 4095) items.resize(4095);
  m_Blocks[kind] = std::move(items);
}

void IfDspModel::AnswerBlock(uint32_t kind) {
  scene::Reading r = Look();
  auto given = m_Blocks.find(kind);
  if (kind != 2 && given != m_Blocks.end()) {
    const auto& v = given->second;
    Answer(uint32_t(v.size()));
    // A cut block still announces its full count but ends early and without the trailing word.
    std::size_t n = m_Faults.blockCut >= 0 ? std::min<std::size_t>(v.size(), std::size_t(m_Faults.blockCut)) : v.size();
    for (std::size_t i = 0; i < n; ++i) Answer(v[i]);
    if (n == v.size()) Answer(0);   // the trailing word
    return;
  }
  if (kind == 2) {
    if (!m_bSpectrum && !m_bPScan) {
      Answer(0);
      return;
    }
    uint32_t span = m_nPanCode < std::size(kPanBw) ? kPanBw[m_nPanCode] : kPanBw[0];
    // The IF panorama's points lie at (i - (N - 1) / 2) x span / (N - 1) from the centre.
    const bool ifPan = !m_bPScan;
    uint32_t bin = std::max<uint32_t>(span / (ifPan ? kSpectrumBins - 1 : kSpectrumBins), 1);
    std::vector<double> lv;
    const int32_t gain = int32_t(std::lround(GaindB() * 10.0));
    // The panorama scan measures one level per channel of the hop, the channel step apart.
    if (m_bPScan) SpectrumLevels(m_nPScanStep, 2 * m_nPScanSide + 1, lv, true);
    else SpectrumLevels(bin, kSpectrumBins, lv, ifPan);
    std::vector<int32_t> tenths(lv.size());
    for (std::size_t i = 0; i < lv.size(); ++i) {
      double d = lv[i];
      // Index (512 - 1) / 2 = 255 is the bin SpectrumLevels centres on the received frequency, so
      // response and levels line up.
      if (ifPan) d += PanoramaResponsedB((double(i) - double((kSpectrumBins - 1) / 2)) * bin);
      tenths[i] = int32_t(std::lround(d * 10.0)) + gain;
    }
    if (ifPan) Combine(tenths);
    Answer(uint32_t(tenths.size()));
    std::size_t sent = 0;
    for (int32_t t : tenths) {
      if (m_Faults.blockCut >= 0 && sent++ >= std::size_t(m_Faults.blockCut)) return;
      // Tenths of a dB go out as 16-bit two's complement: -5 is 0xFFFB.
      Answer(uint32_t(uint16_t(int16_t(std::clamp(t, -32768, 32767)))));
    }
    // A block cut short returns before this, so it does not advance the stamp.
    ++m_nStamp;
    Answer(m_nStamp & 0xFFFFFF);
    Answer((m_nStamp >> 24) & 0xFF);
    return;
  }
  if (kind == 1) {
    AnswerAudioBlock(r);
    return;
  }
  if (kind == 3 || kind == 4) {
    AnswerDecoderBlock(kind, r);
    return;
  }
  Answer(0);
}

void IfDspModel::Execute(Command& c) {
  devices::AppendRecord(m_Log, c);
  AudioGate();
  const uint32_t p = c.param;
  switch (c.vector) {
    case 0:
      if (p & 0x100000) {
        // Another span gives the bins other frequencies, so held values no longer apply.
        if ((p & 0xFFFFF) != m_nPanCode) ClearHold();
        m_nPanCode = p & 0xFFFFF;
      } else {
        m_nBwCode = p;
      }
      break;
    case 1:
      if (p == 0x100000) {
        m_bSpectrum = true;
        ClearHold();
      } else if (p == 0x200000) m_bSpectrum = false;
      else m_nDemod = p;
      break;
    case 5: {
      uint32_t sel = 0;
      // The highest selector bit wins, because lower ones can be data: a measure word's exponent
      // covers bits 12 to 17 and so overlaps 0x20000. For 0x10000 the next four bits belong to the
      // selector, so 0x12001 is stored under 0x12000 and sets averaging code 1.
      for (uint32_t b : {0x800000u, 0x400000u, 0x200000u, 0x100000u, 0x080000u, 0x40000u, 0x20000u}) {
        if (p & b) { sel = b; break; }
      }
      if (sel == 0 && (p & 0x10000)) sel = 0x10000 | (p & 0xF000);
      if (sel == 0) { ++m_nErrors; break; }
      m_Word5[sel] = p;
      if (sel == 0x40000) m_nMeasureWord = p;
      if (sel == 0x20000) m_nRxGain = Signed12(p);
      if (sel == 0x12000) {
        m_nAverage = p & 3;
        ClearHold();
      }
      break;
    }
    case 7:
      if (m_nProgramId == image::kProgramEarlier) {
        // Packs two 12-bit values offset by 400 tenths: a level of 25.0 dB gives 250 + 400 = 650.
        // The IF section's gain is added to the upper one because IfInputTenths leaves it out.
        int32_t t = (LevelHundredths() + (LevelHundredths() >= 0 ? 5 : -5)) / 10 + 400;
        uint32_t lvl = uint32_t(std::clamp(t, 1, 4095));
        const int32_t gain = m_FrontEnd ? int32_t(std::lround(IfSectionGaindB() * 10.0)) : m_nRxGain;
        int32_t raw = IfInputTenths() + gain + 400;
        Answer(uint32_t(std::clamp(raw, 0, 4095)) << 12 | lvl);
      } else {
        // With a parameter word: the detector values, for the IF diagnosis.
        AnswerLevel(c.hasParam || Sensed(kSenseLevel));
      }
      break;
    case 8: AnswerModulation(8, Sensed(kSenseOffset)); break;
    case 9: AnswerModulation(9, Sensed(kSenseOffset)); break;
    case 10: AnswerModulation(10, Sensed(kSenseLevel)); break;
    case 11: AnswerModulation(11, Sensed(kSenseOffset)); break;
    case 12: AnswerResults(); break;
    case 25: AnswerBandwidth(Sensed(kSenseBandwidth)); break;
    case 13: AnswerBlock(p); break;
    case 14: {
      const auto& v = m_Program.words;
      Answer(v.size() > 4 ? v[3] : 0);
      Answer(v.size() > 4 ? v[4] : 0);
      break;
    }
    case 15: Answer(55u << 12 | 40u); Answer(1200); Answer(0); break;
    case 16: {
      // 0x050040 is request 0x40 with sequence number 5. For code 8 the same upper bits carry the
      // sensor switches.
      uint32_t code = p & 0xFFFF, seq = (p >> 16) & 0xFF;
      if (code == 8) {
        m_nSensorBits = p & (kSenseLevel | kSenseOffset | kSenseBandwidth);
      } else if (code == 1 || code == 2 || code == 4 || code == 4096) {
        m_nDetector = code;
      } else if (code == kReqLevel || code == kReqOffset || code == kReqModulation || code == kReqBandwidth) {
        Request(seq, code);
      } else if (code == 0x200) {
        // A clear answers with the number of the request it withdraws. A request already
        // answered has its number in the queue: a second one would put the host a word behind.
        CancelTimer();
        if (m_bPending) Answer(m_nSeq);
        m_bPending = false;
      } else if (code == 0x400) {
        if (m_bPending) Request(m_nSeq, m_nCode);
      } else if (code == 0x2000 || code == 0x4000) {
        m_nBwMode = code;
      } else if (code == 0) {
        // no bandwidth-measurement mode: kept in the log
      } else {
        ++m_nErrors;
      }
      break;
    }
    case 17: {
      static constexpr uint32_t kPairs[][2] = {{1, 2}, {16, 32}, {64, 128}, {256, 512}};
      // The flags come in exclusive pairs: setting 2 clears 1.
      for (auto& pr : kPairs) {
        if (p == pr[0] || p == pr[1]) m_nModeFlags = (m_nModeFlags & ~(pr[0] | pr[1])) | p;
      }
      if (p == 2048 && m_bPending) Request(m_nSeq, m_nCode);   // the signal path changed
      break;
    }
    case 27: {
      // Codes past the table use 100 kHz steps. A hop reaches 512 channels or 4 MHz to each side,
      // whichever is less: at 100 kHz that is 40, so 81 channels cover 8.1 MHz.
      uint32_t step = kPScanStep[std::min<uint32_t>(p, std::size(kPScanStep) - 1)];
      uint32_t side = std::min<uint32_t>(512, 4'000'000 / step);
      m_bPScan = true;
      m_nPScanSide = side;
      m_nPScanStep = step;
      // Hops tile the range: each covers its 2 * side + 1 channels.
      Answer(side); Answer(side); Answer((2 * side + 1) * step); Answer(0);
      break;
    }
    case 28: m_bPScan = false; break;
    case 6: AudioFormat(p); break;
    case 20: m_nIfAtt = p & 0xFF; break;
    case 21: m_nPreFilterCode = p & 0xF; break;
    case 22:
      // Even values switch an amplifier on and odd ones off: 0 and 1 the first, 2 and 3 the
      // second.
      if (p <= 1) m_bAmp1 = p == 0;
      else if (p <= 3) m_bAmp2 = p == 2;
      else ++m_nErrors;
      break;
    case 36: DecoderSwitch(p); break;
    case 26: TakeEqualiser(c); break;
    case 29:
      // The extra word supplies bits 24 to 31: 100 MHz arrives as 0xF5E100 and 5.
      m_nFreq = (p & 0xFFFFFF) | uint64_t(c.extra.empty() ? 0 : c.extra[0] & 0xFF) << 24;
      break;
    default:
      if (c.vector > 37) ++m_nErrors;
      break;   // settings the measurements do not depend on: kept in the log
  }
  // The call at the top saw the old settings, so these two commands need it again.
  if (c.vector == 5 || c.vector == 17) AudioGate();   // the squelch's switch or threshold
}

}  // namespace dsp
