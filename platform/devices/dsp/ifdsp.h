// Behavioural model of the IF section's signal processor. It takes the boot loader and the
// program over the host port, keeps every setting the host commands carry, and answers level,
// offset, modulation, bandwidth, spectra and audio from the scene in its bandwidth. On the
// board, the received frequency and the gain come from the hardware in front of it (the signal
// path its registers set up) and the IF section's own switches; alone (in a test rig), from
// the frequency and gain commands. Measurement requests complete after the measuring time on
// the time base and raise the host request.
#pragma once

#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/hi08.h"
#include "kernel/os.h"
#include "scene/scene.h"

namespace dsp {

// The images the model accepts: [count N, load address, N payload words, checksum], the
// checksum being the 24-bit sum of every word before it. Payload word 0 names the image.
namespace image {
inline constexpr uint32_t kLoaderKZ720 = 0x4B4201;    // loader of this receiver
inline constexpr uint32_t kLoaderEarlier = 0x564201;  // loader of the earlier family (answers "ready")
inline constexpr uint32_t kProgramKZ720 = 0x4B5A72;   // four detector words, start-up tables
inline constexpr uint32_t kProgramEarlier = 0x564E46; // one level word, two start-up words
inline constexpr uint32_t kReadyWord = 0x524459;      // the earlier loader's word after the echo
uint32_t Checksum(const uint32_t* words, std::size_t n);
}  // namespace image

class IfDspModel : public devices::Hi08Peer {
 public:
  enum class Phase { Boot, Handshake, Program, Startup, Running, Halted };

  // One host command as it reached the DSP: vector, parameter word (when one was waiting) and
  // the words that followed it.
  struct Command {
    uint32_t vector = 0;
    bool hasParam = false;
    uint32_t param = 0;
    std::vector<uint32_t> extra;
  };

  // Fault switches for tests.
  struct Faults {
    uint32_t echoXor = 0;         // bits flipped in the boot loader's echo
    bool noAnswer = false;        // the DSP writes nothing to the host
    bool noCompletion = false;    // measurement requests never end
    uint32_t wrongSeq = 0;        // that many completions carry a stale sequence number first
    int32_t blockCut = -1;        // data blocks stop after that many items (the count says all)
  };

  static constexpr std::size_t kMaxRx = 16384;   // words queued for the host at most

  // What the hardware in front of the IF section delivers: the frequency that reaches the IF,
  // whether it gets there at all, the gain and the noise figure up to the IF section.
  struct FrontEnd {
    bool passes = false;
    uint64_t rxHz = 0;
    double gaindB = 0.0;
    double noiseFigdB = 0.0;
    double antennaLossdB = 0.0;  // what keeps the antenna out while the test signal is switched in
  };
  // Receiver noise referred to the antenna, dBuV in 1 kHz, before the noise figure.
  static constexpr double kThermaldBuVperkHz = -37.0;

  explicit IfDspModel(devices::Hi08& port, const scene::Scene* sc = nullptr);
  ~IfDspModel() override;

  // The register file's peer contract.
  bool OnHostWord(uint32_t word) override;
  bool OnHostCommand(uint8_t hv) override;
  void OnReset(bool held) override;

  // The DSP starts afresh (what releasing the reset line does).
  void Reset();

  Faults& GetFaults() { return m_Faults; }
  // Host flag 3: the command queue is full.
  void SetBusy(bool on);
  // The DSP stops taking words: TXDE and TRDY stay clear.
  void SetStalledTransmit(bool on);
  // The DSP stops taking host commands: HC stays set.
  void SetCommandHeld(bool on);
  // A measurement under way ends now, as at the end of its measuring time.
  void CompleteNow();
  void SetScene(const scene::Scene* sc) { m_pScene = sc; }
  // From now on the frequency and the gain come from the hardware in front (the board's signal
  // path); the frequency and gain commands are then only compared with it.
  void SetFrontEnd(std::function<FrontEnd()> fe) { m_FrontEnd = std::move(fe); }
  // A test signal the hardware in front adds: its level in a bandwidth around a received
  // frequency, dBuV at the antenna (-inf when off).
  void SetTestSignal(std::function<double(uint64_t rxHz, uint32_t bwHz)> t) { m_TestSignal = std::move(t); }
  // The frequency command disagrees with what the hardware receives (by more than 1 kHz).
  bool FrequencyDisagrees() const;
  // The IF section's own switches (commands 20 to 22) and the gain they give, dB.
  uint32_t IfAttenuation() const { return m_nIfAtt; }
  double IfSectionGaindB() const;
  // Gain from the antenna to the DSP, dB: the hardware's with a front end, else the command's.
  double GaindB() const;
  // The level at the IF section's input over its 10 MHz, 0.1 dBuV: what the FPGA's raw level
  // detector sees.
  int32_t IfInputTenths() const;
  // Items of the next data blocks of a kind (1 audio, 3 RDS, 4 selective call) in place of what
  // the scene gives; at most 4095 are announced.
  void SetBlockData(uint32_t kind, std::vector<uint32_t> items);

  // The digital audio's format (command 6) and the frames its full buffer lost (ifdspaudio.cpp).
  uint32_t AudioRate() const;
  uint32_t AudioChannels() const;
  uint64_t AudioDropped() const;
  // What a late reader missed of the RDS samples and the selective-call slots, beyond what one
  // block carries (ifdspdecoders.cpp).
  uint64_t RdsLost() const;
  uint64_t SelcallLost() const;

  // What the model holds, for tests and the debug terminal.
  Phase GetPhase() const { return m_Phase; }
  uint32_t ProgramId() const { return m_nProgramId; }
  uint32_t LoaderId() const { return m_nLoaderId; }
  const std::vector<Command>& Log() const { return m_Log; }
  void ClearLog() { m_Log.clear(); }
  uint64_t FrequencyHz() const { return m_nFreq; }
  uint32_t BandwidthHz() const;
  uint32_t BandwidthCode() const { return m_nBwCode; }
  uint32_t DemodCode() const { return m_nDemod; }
  int32_t ReceiverGain() const { return m_nRxGain; }   // 0.1 dB
  uint32_t MeasureTimeUs() const;
  bool RequestPending() const { return m_bPending; }
  uint32_t PendingSeq() const { return m_nSeq; }
  uint32_t Word5(uint32_t selector) const;   // last value word of command 5 with that selector
  uint32_t ModeFlags() const { return m_nModeFlags; }
  uint32_t DetectorCode() const { return m_nDetector; }
  // Sensor bits of the last command 16 with 8: 0x10000 level and AM, 0x20000 offset, FM and
  // PM, 0x40000 bandwidth. After a reset the program measures the level alone, as the database
  // starts with the level alone.
  uint32_t SensorBits() const { return m_nSensorBits; }
  // Code of the last measurement request (64, 128, 256, 32768; 0 before the first).
  uint32_t RequestCode() const { return m_nCode; }
  // Bandwidth-measurement mode of command 16 (8192 or 16384; 0 before the first).
  uint32_t BwMeasMode() const { return m_nBwMode; }
  // The width the bandwidth measurement finds now, Hz (ifdspwidth.cpp): that of the strongest
  // emitter's spectrum over the noise, as far as the bandwidth passes it; 16384 measures the
  // width that leaves beta (command 5, 0x11000 | tenths of a percent, 1.0 % before the first)
  // of the power outside, half each side; otherwise the width where the spectrum falls x dB
  // below its peak (command 5, 0x10000 | tenths of a dB, 26.0 dB before the first).
  // 0xFFFFFFFF without an emitter.
  uint32_t MeasuredWidthHz() const;
  // How successive IF-panorama spectra combine (command 5, 0x12000): 0 minimum hold, 1 maximum
  // hold, 2 average, 3 each spectrum as it is.
  uint32_t AverageMode() const { return m_nAverage; }
  // Taps of the equaliser of a bandwidth as command 26 loaded them (empty before).
  const std::vector<std::complex<double>>& Equaliser(uint32_t id) const;
  // Gain in dB of the IF panorama at an offset from the receive frequency: the analogue IF
  // response (relative to the centre) through the equaliser of the widest bandwidth.
  double PanoramaResponsedB(double offsetHz) const;
  const std::vector<uint32_t>& StartupWords() const { return m_Startup; }
  uint32_t ProtocolErrors() const { return m_nErrors; }

  // The receiver sets these directly.
  void SetFrequency(uint64_t hz) { m_nFreq = hz; }

  // Level the DSP sees in its bandwidth, 0.01 dB, receiver gain included.
  int32_t LevelHundredths() const;
  // What reaches the IF now: the received frequency, whether it passes, the gain to the DSP.
  FrontEnd Reception() const;

 private:
  struct Image {
    std::vector<uint32_t> words;
    uint32_t expect = 0;   // words still to come
  };
  void TakeImageWord(Image& img, uint32_t w, bool loader);
  void StartupWord(uint32_t w);
  void Execute(Command& c);
  bool NeedsMore(const Command& c) const;
  void HostWord(uint32_t w);
  void HostCommand(uint32_t hv);
  void Answer(uint32_t w);
  void AnswerBlock(uint32_t kind);
  void Request(uint32_t seq, uint32_t code);
  void Complete();
  void CancelTimer();
  scene::Reading Look() const;
  scene::Reading Look(uint32_t bwHz, FrontEnd* fe) const;
  const scene::Scene& Sc() const { return m_pScene ? *m_pScene : scene::Current(); }
  // The complete result (vector 12) with the words the last request asked for.
  void AnswerResults();
  // The words of each query: the value, or the no-value word when the request or the sensor
  // bits did not ask for it.
  // The earlier family's program knows no sensor bits: it answers every query.
  bool Sensed(uint32_t bit) const { return m_nProgramId == image::kProgramEarlier || (m_nSensorBits & bit) != 0; }
  void AnswerLevel(bool asked);
  void AnswerModulation(uint32_t vector, bool asked);
  void AnswerBandwidth(bool asked);
  // Combines a new IF-panorama spectrum (0.1 dB) with the ones before as the average mode says.
  void Combine(std::vector<int32_t>& tenths);
  void ClearHold() { m_Held.clear(); m_nHeldFrames = 0; }
  void TakeEqualiser(const Command& c);
  // RDS (kind 3) and selective-call (kind 4) blocks from the scene (ifdspdecoders.cpp).
  struct DecoderFeed;
  void AnswerDecoderBlock(uint32_t kind, const scene::Reading& r);
  void DecoderSwitch(uint32_t p);
  std::shared_ptr<DecoderFeed> m_pFeed;
  // The digital audio (ifdspaudio.cpp).
  struct AudioFeed;
  AudioFeed& Audio();
  void AudioFormat(uint32_t p);
  void AnswerAudioBlock(const scene::Reading& r);
  void AudioGate();
  std::shared_ptr<AudioFeed> m_pAudio;
  // n levels bin apart around the received frequency; centred puts the middle one on it.
  void SpectrumLevels(uint32_t bin, std::size_t n, std::vector<double>& lv, bool centred) const;

  devices::Hi08& m_Port;
  bool m_bStall = false, m_bHold = false, m_bBusy = false;
  const scene::Scene* m_pScene;
  Faults m_Faults;
  Phase m_Phase = Phase::Boot;
  Image m_Loader, m_Program;
  uint32_t m_nLoaderId = 0, m_nProgramId = 0;
  std::vector<uint32_t> m_Startup;
  uint32_t m_nStartupExpect = 0;
  std::deque<uint32_t> m_In;       // words taken from the host, not yet used by a handler
  bool m_bCollecting = false;      // a handler waits for its further words
  Command m_Cur;
  std::vector<Command> m_Log;
  uint32_t m_nErrors = 0;

  // settings
  uint64_t m_nFreq = 0;
  uint32_t m_nBwCode = 17, m_nPanCode = 0, m_nDemod = 2, m_nDetector = 1, m_nModeFlags = 0;
  int32_t m_nRxGain = 0;
  uint32_t m_nIfAtt = 0, m_nPreFilterCode = 8;
  bool m_bAmp1 = true, m_bAmp2 = true;
  std::function<FrontEnd()> m_FrontEnd;
  std::function<double(uint64_t, uint32_t)> m_TestSignal;
  uint32_t m_nMeasureWord = 0x40000;
  std::map<uint32_t, uint32_t> m_Word5;   // last value word of command 5 by selector
  uint32_t m_nSensorBits = 0x10000, m_nBwMode = 0, m_nAverage = 3;
  std::vector<double> m_Held;   // the combined spectrum, power per bin
  uint32_t m_nHeldFrames = 0;
  std::map<uint32_t, std::vector<std::complex<double>>> m_Equalisers;
  bool m_bSpectrum = false, m_bPScan = false;
  // Panorama scan: channels each side of the hop centre and the channel step.
  uint32_t m_nPScanSide = 0, m_nPScanStep = 0;
  uint32_t m_nStamp = 0;
  std::map<uint32_t, std::vector<uint32_t>> m_Blocks;   // data of blocks by kind

  // measurement request
  bool m_bPending = false;
  uint32_t m_nSeq = 0, m_nCode = 0, m_nStale = 0;
  os::EventId m_nTimer = 0;
};

}  // namespace dsp

// Notes on the program the model stands in for.
//
// Answer words (24 bits each):
// - level word of the earlier program (vector 7): bits 12-23 IF input level (the level over
//   10 MHz in 0.1 dB + 40 dB), bits 0-11 level in 0.1 dB + 40 dB, limited to 1..4095;
// - detector words of this receiver's program (vector 7, four words peak, average, RMS, fast;
//   also words 1-4 of vector 12): level in 0.01 dB, two's complement; peak adds the AM crest;
// - offset (vector 8, word 5 of vector 12): strongest emitter in band minus the tuned
//   frequency, Hz, two's complement;
// - AM depth (vector 10, three words): 0.01 %; FM deviation (vector 9, three words): Hz;
//   phase deviation (vector 11): 0.001 rad; bandwidth (vector 25: Hz in two words, 24 + 8 bits,
//   all ones without an emitter; then the level in 0.1 dB), measured as MeasuredWidthHz says;
// - code version (vector 14): the program image's fourth and fifth words;
// - data blocks (vector 13): count word, then the items, then the trailing words (spectra only
//   while switched on by command 1 with 0x100000 or during the panorama scan: 512 values of
//   0.1 dB over the IF-panorama span, then a frame counter in two words); RDS and selective
//   call: see ifdspdecoders.cpp; audio: see ifdspaudio.cpp.
// - what is answered: a synchronous query (vectors 7 to 11, 25) answers its words only when the
//   sensor bits of command 16 (8 | bits) ask for them: 0x10000 level and AM depth, 0x20000
//   offset, FM and phase deviation, 0x40000 bandwidth. The complete result (vector 12, read when
//   a measurement ends) answers what the request's code asked for: 64 the level, 128 also the
//   offset, 256 also the modulation, 32768 also the bandwidth. A word nobody asked for carries
//   the "no value" the driver reads as such: all ones for the bandwidth (no bandwidth), 0x7FFFFF
//   for every other word (no level, no offset, no modulation);
// - the bandwidth-measurement level (third word of vector 25, last word of vector 12): 0.1 dB;
// - the IF panorama is computed from the samples of the widest bandwidth, behind its equaliser
//   (command 26 with id 23): its levels follow the analogue IF response (the ripple of a short
//   echo, relative to the centre) times that equaliser's response at 12.8 MS/s; a neutral
//   equaliser (1, 0, ...) leaves the IF response as it is. The scale word 0 leaves the taps as
//   they are. Successive spectra combine as command 5 with 0x12000 says (minimum or maximum hold
//   per point, average of the power, or none); that command, a new span and the start of the
//   spectra begin the combination afresh. The panorama scan's channels are not combined;
// All levels include the gain in front of the DSP: on the board that of the hardware, alone the
// receiver gain of command 5 (0x20000 | gain in 0.1 dB, 12 bits two's complement). Commands 20
// (IF attenuation, dB), 21 (pre-filter, 8 >> index) and 22 (amplifiers: 0/1 amplifier 1 on/off,
// 2/3 amplifier 2 on/off) set the IF section's switches. A measurement request (vector 16, sequence number in bits 16-23) is answered
// with its sequence number after the measuring time of command 5 (0x40000 | exponent << 12 |
// mantissa, in 250 us units; 10 ms while the mantissa is 0); command 17 with 2048 and the
// trigger (vector 16 with 1024) restart it; the clear (vector 16 with 0x200) answers at once.
