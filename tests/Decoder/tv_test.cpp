#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Decoder/tvdemod.h"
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
  std::vector<int16_t> m_States;
  using CTVDemodulator::CheckBAS;

 protected:
  void SetPictureState(int16_t v) override {
    m_States.push_back(v);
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
        if (mode == CTVDemodulator::SINGLE)
          for (int row = 0; row + 1 < m_Dec.Lines(); row += 2)
            ASSERT_EQ(std::memcmp(&m_Dec.Picture()[size_t(m_Dec.Lines() - 1 - row) * 768],
                                  &m_Dec.Picture()[size_t(m_Dec.Lines() - 2 - row) * 768], 768), 0) << row;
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

TEST_F(TvTest, DataBlocksFillNoMoreThanTheRequestExpects) {
  m_Dec.SetupVideoStandard(0, 625, 0);
  // the requested count is set by a start: without a source the request only resets
  m_Dec.Dispatcher(new CTvMessage(CTVDemodulator::kStart, 1));
  std::vector<double> block(4096, 0.25);
  int32_t total = 0;
  for (int i = 0; i < 300; ++i) total += m_Dec.TakeBlock(block.data(), int32_t(block.size()));
  EXPECT_EQ(total, m_Dec.SamplesPerRequest());
  EXPECT_EQ(m_Dec.TakeBlock(block.data(), 4096), 0);
  EXPECT_EQ(m_Dec.TakeBlock(block.data(), -5), 0);
  EXPECT_EQ(m_Dec.TakeBlock(nullptr, 10), 0);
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

// A video stream that delivers the scene's composite video at once.
class SceneSource : public CTvSampleSource {
 public:
  explicit SceneSource(const scene::Tv& tv) : m_Tv(tv) {}
  void SetClient(CSignalHandler* client, double* buffer, int32_t count) override {
    scene::tv::Composite(&m_Tv, m_ullNext, buffer, size_t(count));
    m_ullNext += uint64_t(count) + 4321;
    ++m_nRequests;
    client->Send(new CTvSamplesDone(count), false, true);
  }
  scene::Tv m_Tv;
  uint64_t m_ullNext = 999;
  std::atomic<int> m_nRequests{0};
};

TEST(TvRealTime, TheDemodulatorProcessMakesPicturesUntilStopped) {
  sim::Boot(false);
  {
    Volume vol(2 * 1024 * 1024);
    Demod dec;
    SceneSource src(scene::Tv{true, 0, 0});
    dec.SetVolume(&vol.vfs);
    dec.SetVideoPan(&src);
    os::Pid pid = CSignalHandler::CreateGenericProcess(1024, 30, &dec, "TVDemod");
    os::start(pid);
    ASSERT_TRUE(sim::RunInProcess([&] {
      dec.Start();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (src.m_nRequests < 3 && std::chrono::steady_clock::now() < end) os::delay(20);
      dec.Stop();
    }, 20, "receiver", 30'000'000));
    EXPECT_GE(src.m_nRequests.load(), 3);
    // once the stop is taken (it waits for the outstanding completion) nothing runs on
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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

}  // namespace
