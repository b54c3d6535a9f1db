#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Decoder/tvdemod.h"
#include "DrvLowLevel/idma.h"
#include "OSLayer/timeout.h"
#include "Streams/ffttask.h"
#include "Streams/ifpanorama.h"
#include "devices/mainboard/fpga.h"
#include "devices/mainboard/streams.h"
#include "scene/scene.h"
#include "WebServer/vfs.h"
#include "scene/broadcast.h"
#include "support/sim.h"

namespace {

// A writable volume over its own image.
struct Volume {
  explicit Volume(uint32_t capacity) : image(VfsLayout::kDataPos + capacity, 0) {
    vfs.m_pImage = image.data();
    vfs.m_nSize = uint32_t(image.size());
    vfs.m_nCapacity = capacity;
    vfs.format();
  }
  std::string File(const char* name) {
    int i = vfs.name2index(name);
    if (i < 0) return "<missing>";
    std::string out;
    char buf[65536];
    for (uint32_t pos = 0;;) {
      int n = vfs.read(i, pos, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      pos += uint32_t(n);
    }
    return out;
  }
  std::vector<unsigned char> image;
  Vfs vfs;
};

class Demod : public CTVDemodulator {
 public:
  std::vector<int16_t> m_States;   // read from another process only through the counters
  std::atomic<int> m_nAttempts{0}, m_nPictures{0};
  using CTVDemodulator::CheckBAS;

 protected:
  void SetPictureState(int16_t v) override {
    m_States.push_back(v);
    m_nPictures += v;
    ++m_nAttempts;
    CTVDemodulator::SetPictureState(v);
  }
};

uint32_t Le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

// The pixel column at the middle of bar k of the grey-bar pattern: the picture's line starts
// in the middle of the line sync.
int BarColumn(int k) {
  const double o = 110.0 + 680.0 * (k + 0.5) / 8.0;
  return int(std::lround((o - 29.0) * 768.0 / 819.2));
}
int BarValue(int k) { return std::min(255, int(std::floor(256.0 * k / 7.0))); }

class TvTest : public ::testing::Test {
 protected:
  TvTest() : m_Vol(2 * 1024 * 1024) {}
  void SetUp() override {
    sim::Boot(true);   // messages are kernel buffers
    m_Dec.SetVolume(&m_Vol.vfs);
    m_Dec.RegisterCallback(0);
  }
  void TearDown() override { sim::Halt(); }
  void Setup(int standard, int mode) {
    const int lines = scene::tv::Lines(standard);
    m_Dec.SetupVideoStandard(scene::tv::Positive(standard) ? 1 : 0, lines, mode);
  }
  void Frame(const scene::Tv* tv, uint64_t first) {
    scene::tv::Composite(tv, first, m_Dec.Samples(), size_t(m_Dec.SamplesPerRequest()));
  }
  // Rows of the picture that show picture lines of the generator, by picture mode.
  std::vector<int> PictureRows(int mode) const {
    std::vector<int> rows;
    const int field = m_Dec.Lines() / 2;
    for (int fr = 30; fr < field - 25; fr += 7) {
      if (mode == CTVDemodulator::DOUBLE) {
        rows.push_back(fr);
        rows.push_back(field + fr);
      } else {
        rows.push_back(2 * fr);
        rows.push_back(2 * fr + 1);
      }
    }
    return rows;
  }
  Volume m_Vol;
  Demod m_Dec;
};

// With positive modulation the line-sync correlation also weighs the picture's brightness: a
// frame whose first blocks hold the vertical interval and bright lines finds no line sync, and
// the next frame (another phase) gives the picture.
TEST_F(TvTest, TheScenesBarsComeOutInEveryStandardModeAndPhase) {
  for (int standard : {0, 5, 6}) {
    for (int mode : {0, 1, 2}) {
      int pictures = 0;
      for (uint64_t first : {uint64_t(0), uint64_t(123457), uint64_t(511000), uint64_t(256100 + 4 * 819)}) {
        SCOPED_TRACE("standard " + std::to_string(standard) + " mode " + std::to_string(mode) + " from " +
                     std::to_string(first));
        scene::Tv tv{true, standard, 0};
        Setup(standard, mode);
        Frame(&tv, first);
        const bool ok = m_Dec.CalcTv();
        EXPECT_EQ(m_Dec.m_States.back(), ok ? 1 : 0);
        if (!ok) continue;
        ++pictures;
        int bad = 0;
        for (int row : PictureRows(mode))
          for (int k = 0; k < 8; ++k) bad += std::abs(m_Dec.Pixel(BarColumn(k), row) - BarValue(k)) > 3;
        EXPECT_EQ(bad, 0);
        if (mode == CTVDemodulator::SINGLE) {
          for (int row = 0; row + 1 < m_Dec.Lines(); row += 2)
            ASSERT_EQ(std::memcmp(&m_Dec.Picture()[size_t(m_Dec.Lines() - 1 - row) * 768],
                                  &m_Dec.Picture()[size_t(m_Dec.Lines() - 2 - row) * 768], 768), 0) << row;
        }
      }
      EXPECT_GE(pictures, scene::tv::Positive(standard) ? 3 : 4);
    }
  }
}

TEST_F(TvTest, TheFileIsABottomUpGreyBitmap) {
  for (int standard : {6, 1}) {
    scene::Tv tv{true, standard, 1};
    Setup(standard, 0);
    Frame(&tv, 77777);
    ASSERT_TRUE(m_Dec.CalcTv());
    const uint32_t lines = uint32_t(scene::tv::Lines(standard));
    std::string f = m_Vol.File("tv.bmp");
    ASSERT_EQ(f.size(), 1078u + 768u * lines);
    EXPECT_EQ(f.substr(0, 2), "BM");
    EXPECT_EQ(Le32(f, 2), 1078u + 768u * lines);
    EXPECT_EQ(Le32(f, 10), 1078u);
    EXPECT_EQ(Le32(f, 14), 40u);
    EXPECT_EQ(Le32(f, 18), 768u);
    EXPECT_EQ(Le32(f, 22), lines);
    EXPECT_EQ(uint8_t(f[26]), 1);
    EXPECT_EQ(uint8_t(f[28]), 8);
    EXPECT_EQ(Le32(f, 34), 768u * lines);
    for (int i : {0, 1, 200, 255}) {
      EXPECT_EQ(uint8_t(f[54 + 4 * i]), 255 - i);
      EXPECT_EQ(uint8_t(f[54 + 4 * i + 2]), 255 - i);
      EXPECT_EQ(uint8_t(f[54 + 4 * i + 3]), 0);
    }
    // the frame pattern: white border, black inside; the file's first row is the picture's last
    const int mid = int(lines) / 4;
    EXPECT_GT(m_Dec.Pixel(384, mid), 250);
    EXPECT_LT(m_Dec.Pixel(BarColumn(0), mid), 4);
    EXPECT_EQ(uint8_t(f[1078 + size_t(lines - 1 - mid) * 768 + 384]), m_Dec.Pixel(384, mid));
  }
}

TEST_F(TvTest, AFrameWithoutSignalLeavesThePictureAndSaysSo) {
  scene::Tv tv{true, 0, 0};
  Setup(0, 0);
  Frame(&tv, 1000);
  ASSERT_TRUE(m_Dec.CalcTv());
  const std::string before = m_Vol.File("tv.bmp");
  Frame(nullptr, 0);   // flat: no line sync
  EXPECT_FALSE(m_Dec.CalcTv());
  EXPECT_EQ(m_Dec.m_States.back(), 0);
  EXPECT_TRUE(m_Vol.File("tv.bmp") == before);
  // line syncs but no vertical sync: blank lines only
  std::vector<double> line(size_t(m_Dec.SamplesPerRequest()));
  for (size_t i = 0; i < line.size(); ++i) line[i] = std::fmod(double(i), 819.2) < 57.344 ? 1.0 : 26.0 / 35.0;
  std::memcpy(m_Dec.Samples(), line.data(), sizeof(double) * line.size());
  EXPECT_FALSE(m_Dec.CalcTv());
  EXPECT_EQ(m_Dec.m_States.back(), 0);
}

TEST_F(TvTest, APictureThatCannotBeStoredIsNoValidPicture) {
  Volume small(100000);
  m_Dec.SetVolume(&small.vfs);
  scene::Tv tv{true, 0, 0};
  Setup(0, 0);
  Frame(&tv, 1000);
  EXPECT_FALSE(m_Dec.CalcTv());
  EXPECT_EQ(m_Dec.m_States.back(), 0);
  EXPECT_EQ(small.File("tv.bmp"), "<missing>");   // no header without its pixels
}

// A raw block of the video stream as the panorama sends it to a client: entries of one
// format, the video level in the I word, the valid bit set.
CIFPanClientBuffer* RawBlock(uint32_t format, uint32_t entries, double level) {
  const uint32_t entry = format == 1 ? 4 : 8;
  CIFPanClientBuffer* b = CIFPanClientBuffer::Alloc(entries * entry);
  b->m_ulFormat = format;
  b->m_ulRate = 256000;
  const int32_t i16 = int32_t(std::lround(level * 32767.0));
  for (uint32_t k = 0; k < entries; ++k) {
    uint8_t* p = b->m_pData + size_t(k) * entry;
    const uint32_t w = format == 1 ? uint32_t(i16) << 16 : uint32_t(i16) << 16 | 0x40u;
    p[0] = uint8_t(w >> 24);
    p[1] = uint8_t(w >> 16);
    p[2] = uint8_t(w >> 8);
    p[3] = uint8_t(w);
    if (entry == 8) p[4] = p[5] = p[6] = p[7] = 0;
  }
  return b;
}

// Requests that the video panorama's conversion serves: the samples come as the panorama
// converts them; the test says whether a request is taken.
class BlockSource : public CTvSampleSource {
 public:
  BlockSource() { m_Conv.SetPanorama(&m_Pan); }
  bool SetClient(CSignalHandler*, double*, int32_t count) override {
    m_Counts.push_back(count);
    return m_bAccept;
  }
  int32_t TakeSamples(CSignal* block, double* dst, int32_t max) override { return m_Conv.TakeSamples(block, dst, max); }
  CIdma m_Idma;
  CVideoPanKZ720 m_Pan{&m_Idma, 1};
  CTvVideoPanSource m_Conv;
  std::vector<int32_t> m_Counts;
  bool m_bAccept = true;
};

TEST_F(TvTest, DataBlocksFillNoMoreThanTheRequestExpects) {
  BlockSource src;
  m_Dec.SetSampleSource(&src);
  m_Dec.SetupVideoStandard(0, 625, 0);
  m_Dec.Dispatcher(new CTvMessage(CTVDemodulator::kStart, 1));
  ASSERT_EQ(src.m_Counts, std::vector<int32_t>{m_Dec.SamplesPerRequest()});
  ASSERT_TRUE(m_Dec.IsPending());
  // an odd first block, then whole 16-bit blocks: the last one holds more than still expected
  int32_t total = 0;
  CIFPanClientBuffer* first = RawBlock(3, 125, 0.25);
  total += m_Dec.TakeBlock(first);
  delete first;
  for (int i = 0; i < 130 && m_Dec.Expected() > 0; ++i) {
    CIFPanClientBuffer* b = RawBlock(1, 8192, 0.5);
    total += m_Dec.TakeBlock(b);
    delete b;
  }
  EXPECT_EQ(total, m_Dec.SamplesPerRequest());
  EXPECT_NEAR(m_Dec.Samples()[0], 0.25, 1e-4);
  EXPECT_NEAR(m_Dec.Samples()[m_Dec.SamplesPerRequest() - 1], 0.5, 1e-4);
  CIFPanClientBuffer* more = RawBlock(3, 10, 0.5);
  EXPECT_EQ(m_Dec.TakeBlock(more), 0);
  delete more;
  // another kind of signal carries no samples
  CTvMessage other(CTVDemodulator::kStart, 1);
  EXPECT_EQ(src.m_Conv.TakeSamples(&other, m_Dec.Samples(), 10), 0);

  // the completion of a full frame: a picture attempt (flat: none), the pause after it (in a
  // process), then the next request
  ASSERT_TRUE(sim::RunInProcess([&] { m_Dec.Dispatcher(new CIFPanClientSignal(uint32_t(m_Dec.SamplesPerRequest()))); }));
  EXPECT_EQ(m_Dec.m_States, std::vector<int16_t>{0});
  EXPECT_EQ(src.m_Counts.size(), 2u);
  EXPECT_EQ(m_Dec.Expected(), m_Dec.SamplesPerRequest());
  // a completion whose count is not a frame request's (the standard changed): no attempt, only
  // the next request
  m_Dec.Dispatcher(new CIFPanClientSignal(12345));
  EXPECT_EQ(m_Dec.m_States.size(), 1u);
  EXPECT_EQ(src.m_Counts.size(), 3u);
}

TEST_F(TvTest, StandardsAndModesFollowTheirMessages) {
  struct {
    int standard, lines, perRequest;
  } cases[] = {{0, 625, 1032192}, {5, 625, 1032192}, {6, 525, 868352}, {7, 625, 1032192}, {9, 625, 1032192}};
  for (const auto& c : cases) {
    m_Dec.Dispatcher(new CTvMessage(CTVDemodulator::kSetStandard, 6));
    m_Dec.Dispatcher(new CTvMessage(CTVDemodulator::kSetStandard, c.standard));
    const int lines = c.standard == 9 ? 525 : c.lines;   // beyond 7: unchanged
    EXPECT_EQ(m_Dec.Lines(), lines) << c.standard;
    EXPECT_EQ(m_Dec.SamplesPerRequest(), c.standard == 9 ? 868352 : c.perRequest);
  }
  m_Dec.Dispatcher(new CTvMessage(CTVDemodulator::kSetPicture, 1));
  scene::Tv tv{true, 9, 0};
  (void)tv;
  EXPECT_EQ(m_Dec.Dispatcher(new CTvMessage(0x280003, 1)) , 0);
}

TEST_F(TvTest, TheLineSyncTestRejectsMaximaThatRepeatEveryHalfLine) {
  std::vector<double> corr(8192, 1.0);
  auto peaks = [&](double step) {
    std::fill(corr.begin(), corr.end(), 1.0);
    for (double at = 1000.0; at < 4096.0 + 1000.0; at += step) corr[size_t(std::lround(at)) % 4096] = 10.0;
  };
  int32_t start = -1;
  peaks(819.2);
  ASSERT_TRUE(m_Dec.CheckBAS(corr.data(), start));
  EXPECT_EQ(start, std::lround(1000.0 - 819.2));   // reduced by whole lines, then one line on
  peaks(409.6);   // the vertical interval's half-line pulses
  EXPECT_FALSE(m_Dec.CheckBAS(corr.data(), start));
  peaks(819.2);
  corr[size_t(std::lround(1000.0 + 3 * 819.2))] = 9.0;   // one line too weak
  EXPECT_FALSE(m_Dec.CheckBAS(corr.data(), start));
}

// A video stream that delivers the scene's composite video at once; it turns the first
// `refuse` requests away as a busy panorama does.
class SceneSource : public CTvSampleSource {
 public:
  explicit SceneSource(const scene::Tv& tv, int refuse = 0) : m_Tv(tv), m_nRefuse(refuse) {}
  bool SetClient(CSignalHandler* client, double* buffer, int32_t count) override {
    ++m_nAsked;
    if (m_nRefuse > 0) {
      --m_nRefuse;
      return false;
    }
    if (m_nFirstTaken == 0) m_nFirstTaken = m_nAsked.load();
    scene::tv::Composite(&m_Tv, m_ullNext, buffer, size_t(count));
    m_ullNext += uint64_t(count) + 4321;
    ++m_nRequests;
    client->Send(new CIFPanClientSignal(uint32_t(count)), false, true);
    return true;
  }
  int32_t TakeSamples(CSignal*, double*, int32_t) override { return 0; }
  scene::Tv m_Tv;
  std::atomic<int> m_nRefuse;
  uint64_t m_ullNext = 999;
  std::atomic<int> m_nRequests{0}, m_nAsked{0}, m_nFirstTaken{0};
};

TEST(TvRealTime, TheDemodulatorProcessMakesPicturesUntilStopped) {
  sim::Boot(false);
  {
    Volume vol(2 * 1024 * 1024);
    Demod dec;
    SceneSource src(scene::Tv{true, 0, 0});
    dec.SetVolume(&vol.vfs);
    dec.SetSampleSource(&src);
    os::Pid pid = CSignalHandler::CreateGenericProcess(1024, 30, &dec, "TVDemod");
    os::start(pid);
    ASSERT_TRUE(sim::RunInProcess([&] {
      dec.Start();
      // A picture takes seconds under a sanitizer on a loaded host; a lost request waits for ever.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (src.m_nRequests < 3 && std::chrono::steady_clock::now() < end) os::delay(20);
      dec.Stop();
    }, 20, "receiver", 120'000'000));
    EXPECT_GE(src.m_nRequests.load(), 3) << "the demodulator did not ask for three pictures within 90 s";
    // once the stop is taken (it waits for the outstanding completion) nothing runs on
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (dec.IsRunning() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int after = src.m_nRequests;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(src.m_nRequests.load(), after);
    EXPECT_FALSE(dec.IsRunning());
    EXPECT_EQ(vol.File("tv.bmp").size(), 1078u + 768u * 625u);
    CSignalHandler::DeRegisterHandler(&dec);
    sim::Halt();
  }
}

// The demodulator in its own process fed by the video panorama of the simulated mainboard, in
// virtual time: the panorama in the test's process sends the stream's raw blocks, the stream
// carries the tuned TV emitter's composite video.
class TvJoinTest : public sim::Sim {
 protected:
  static constexpr uint64_t kTvHz = 471'250'000;
  TvJoinTest() : m_Vol(2 * 1024 * 1024) {}
  void SetUp() override {
    sim::Boot(!m_bRealTime);
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
    CIdma::m_bFirstOpen = 0;
    m_Scene.SetNoiseFloor(-60);
    scene::Emitter e;
    e.freqHz = kTvHz;
    e.leveldBuV = 55;
    e.bwHz = 5'000'000;
    e.mod = scene::Mod::AM;
    e.tv = scene::Tv{true, 0, 0};
    m_Scene.Add(e);
    m_Fpga.Attach();
    m_Streams.SetScene(&m_Scene);
    m_Streams.SetTuning([this] { return devices::SampleSource::Tuning{m_ullTuned, true, 0.0, m_ulBw}; });
    m_Streams.Attach();
    m_pPan = std::make_unique<CVideoPanKZ720>(&m_Idma, 1);
    m_Dec.SetVolume(&m_Vol.vfs);
    m_Dec.SetVideoPan(m_pPan.get());
  }
  void TearDown() override {
    m_Idma.Close();
    m_pPan.reset();
    m_Streams.Detach();
    m_Fpga.Detach();
    sim::Sim::TearDown();
    delete CIFPanorama::m_pFFT;
    CIFPanorama::m_pFFT = nullptr;
  }
  static uint64_t NowMs() { return CTimeout::TicksToUs(CTimeout::GetTime()) / 1000; }
  // Serves the calling process's signals (the panorama's) until done() or ms have passed.
  static void Pump(uint32_t ms, const std::function<bool()>& done = [] { return false; }) {
    const uint64_t end = NowMs() + ms;
    for (uint64_t now = NowMs(); now < end && !done(); now = NowMs()) {
      const uint32_t sel[] = {0};
      void* s = os::receive_w_tmo(uint32_t(std::min<uint64_t>(end - now, 50)), sel);
      if (s) CSignalHandler::GenericDispatcher(static_cast<CSignal*>(s));
    }
  }
  // Runs fn in the panorama's process with the demodulator's process started.
  bool Run(const std::function<void()>& fn, uint64_t maxUs = 600'000'000ull) {
    return sim::RunInProcess([&] {
      CSignalHandler::RegisterHandler(m_pPan.get(), os::current_process());
      const os::Pid tv = CSignalHandler::CreateGenericProcess(1024, 30, &m_Dec, "TVDemod");
      os::start(tv);
      fn();
      m_pPan->StopInternal();
      Pump(10);
      CSignalHandler::DeRegisterHandler(&m_Dec);
      CSignalHandler::DeRegisterHandler(m_pPan.get());
    }, 15, "root", maxUs);
  }
  scene::Scene m_Scene;
  devices::MainboardFpga m_Fpga;
  devices::StreamDevices m_Streams{m_Fpga};
  bool m_bRealTime = false;
  uint64_t m_ullTuned = kTvHz;
  uint32_t m_ulBw = 120000;
  CIdma m_Idma;
  std::unique_ptr<CVideoPanKZ720> m_pPan;
  Volume m_Vol;
  Demod m_Dec;
};

TEST_F(TvJoinTest, TheVideoPanoramaFeedsPicturesOfTheTunedEmitter) {
  ASSERT_TRUE(Run([&] {
    m_Dec.Start();
    Pump(30000, [&] { return m_Dec.m_nAttempts >= 2; });
    ASSERT_GE(m_Dec.m_nAttempts.load(), 2);
    EXPECT_EQ(m_Dec.m_nPictures.load(), m_Dec.m_nAttempts.load());
    // the stop waits for the outstanding copy; the panorama, started for it, stops after it
    m_Dec.Stop();
    Pump(10000, [&] { return !m_Dec.IsRunning() && !m_Dec.IsPending() && !m_pPan->HasClient(); });
    EXPECT_FALSE(m_Dec.IsRunning());
    EXPECT_FALSE(m_Dec.IsPending());
    EXPECT_FALSE(m_pPan->HasClient());
    EXPECT_FALSE(m_pPan->IsRunning());
    const int attempts = m_Dec.m_nAttempts;
    Pump(6000);
    EXPECT_EQ(m_Dec.m_nAttempts.load(), attempts);
  }));
  const std::string f = m_Vol.File("tv.bmp");
  ASSERT_EQ(f.size(), 1078u + 768u * 625u);
  int bad = 0;
  for (int row : {40, 150, 250, 312 + 40, 312 + 250})
    for (int k = 0; k < 8; ++k) bad += std::abs(m_Dec.Pixel(BarColumn(k), row) - BarValue(k)) > 3;
  EXPECT_EQ(bad, 0);
}

// Tuned away from the emitter the stream carries no picture: every attempt says so and the
// request cycle goes on.
TEST_F(TvJoinTest, WithoutTheEmitterThereIsNoPicture) {
  m_ullTuned = kTvHz + 20'000'000;
  ASSERT_TRUE(Run([&] {
    m_Dec.Start();
    Pump(15000, [&] { return m_Dec.m_nAttempts >= 2; });
    m_Dec.Stop();
    Pump(6000, [&] { return !m_Dec.IsRunning() && !m_Dec.IsPending(); });
    EXPECT_FALSE(m_Dec.IsPending());
  }));
  ASSERT_GE(m_Dec.m_States.size(), 2u);
  EXPECT_EQ(m_Dec.m_States, std::vector<int16_t>(m_Dec.m_States.size(), 0));
  EXPECT_EQ(m_Vol.File("tv.bmp"), "<missing>");
}

// The same in real time: frames come as fast as the processes take them, and a stop still waits
// for the copy under way and leaves the panorama stopped. At 120 kHz, not the full rate: under the
// sanitizers the full rate needs more of a core than a loaded host gives a test, and a stream the
// processor cannot keep up with loses blocks and never makes a whole frame. The wait for the
// first frames is long; a lost frame request waits it whole.
class TvJoinRealTime : public TvJoinTest {
 protected:
  TvJoinRealTime() {
    m_bRealTime = true;
    m_ulBw = 120'000;
  }
};

TEST_F(TvJoinRealTime, FramesComeAndAStopEndsThem) {
  ASSERT_TRUE(Run([&] {
    m_Dec.Start();
    Pump(200000, [&] { return m_Dec.m_nAttempts >= 2; });
    EXPECT_GE(m_Dec.m_nAttempts.load(), 2) << "no two frames within 200 s";
    EXPECT_EQ(m_pPan->FormatInUse(), 3);   // the format of 120 kHz
    m_Dec.Stop();
    Pump(30000, [&] { return !m_Dec.IsRunning() && !m_Dec.IsPending() && !m_pPan->HasClient(); });
    EXPECT_FALSE(m_Dec.IsPending());
    EXPECT_FALSE(m_pPan->HasClient());
    EXPECT_FALSE(m_pPan->IsRunning());
    const int attempts = m_Dec.m_nAttempts;
    Pump(300);
    EXPECT_EQ(m_Dec.m_nAttempts.load(), attempts);
  }, 280'000'000));
  // blocks the reducer dropped under load may cost a picture, not the cycle
  EXPECT_GE(m_Dec.m_nPictures.load(), 1);
}

// A source that turns requests away (a panorama busy with another client) is asked again
// until it takes one; a stop meanwhile waits for nothing.
TEST(TvRetry, ARefusedRequestIsAskedAgain) {
  sim::Boot(false);
  {
    Volume vol(2 * 1024 * 1024);
    Demod dec;
    SceneSource src(scene::Tv{true, 0, 0}, 3);
    dec.SetVolume(&vol.vfs);
    dec.SetSampleSource(&src);
    os::Pid pid = CSignalHandler::CreateGenericProcess(1024, 30, &dec, "TVDemod");
    os::start(pid);
    ASSERT_TRUE(sim::RunInProcess([&] {
      auto until = [](const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) os::delay(10);
        return done();
      };
      dec.Start();
      ASSERT_TRUE(until([&] { return src.m_nRequests >= 1; }));
      EXPECT_EQ(src.m_nFirstTaken.load(), 4);
      // busy from now on: asked again and again, about every 100 ms
      src.m_nRefuse = 1000000;
      const int before = src.m_nAsked;
      ASSERT_TRUE(until([&] { return src.m_nAsked >= before + 3; }));
      dec.Stop();   // nothing outstanding: no wait
      ASSERT_TRUE(until([&] { return !dec.IsRunning(); }));
      EXPECT_FALSE(dec.IsPending());
      const int asked = src.m_nAsked;
      os::delay(500);
      EXPECT_EQ(src.m_nAsked.load(), asked);
    }, 20, "receiver"));
    EXPECT_EQ(vol.File("tv.bmp").size(), 1078u + 768u * 625u);
    CSignalHandler::DeRegisterHandler(&dec);
  }
  sim::Halt();
}

}  // namespace
