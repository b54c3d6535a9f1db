// Time per TV picture: the demodulator on one frame request of the scene's composite video
// (line sync, vertical sync, 625 lines scaled to 768 pixels, the bitmap stored in a RAM volume),
// and the conversion of that frame from the video panorama's raw 16-bit blocks into the frame
// buffer, which the demodulator's process does as the blocks come in. One frame request holds
// two frames, 1250 lines of 64 us: 80 ms of video, so a picture must take less than that.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Decoder/tvdemod.h"
#include "DrvLowLevel/idma.h"
#include "WebServer/vfs.h"
#include "kernel/os.h"
#include "scene/broadcast.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The frame as the panorama's raw blocks carry it at 12.8 MS/s: one 32-bit word per sample, the
// video level in the upper half.
std::vector<CIFPanClientBuffer*> RawFrame(const double* x, int32_t n) {
  std::vector<CIFPanClientBuffer*> blocks;
  const int32_t per = int32_t(CIFPanorama::kBlockBytes / 4);
  for (int32_t at = 0; at < n; at += per) {
    const int32_t cnt = std::min(per, n - at);
    CIFPanClientBuffer* b = CIFPanClientBuffer::Alloc(uint32_t(cnt) * 4);
    b->m_ulFormat = 1;
    b->m_ulRate = 12'800'000;
    for (int32_t k = 0; k < cnt; ++k) {
      const uint32_t w = uint32_t(int32_t(std::lround(std::clamp(x[at + k], -1.0, 1.0) * 32767.0))) << 16;
      unsigned char* p = b->m_pData + 4 * size_t(k);
      p[0] = uint8_t(w >> 24);
      p[1] = uint8_t(w >> 16);
      p[2] = p[3] = 0;
    }
    blocks.push_back(b);
  }
  return blocks;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  os::Config c;   // the blocks are kernel buffers
  c.quiet = true;
  os::boot(c);
  std::vector<unsigned char> image(VfsLayout::kDataPos + 2 * 1024 * 1024, 0);
  Vfs ram;
  ram.m_pImage = image.data();
  ram.m_nSize = uint32_t(image.size());
  ram.m_nCapacity = 2 * 1024 * 1024;
  ram.format();
  CTVDemodulator tv;
  tv.SetVolume(&ram);
  tv.RegisterCallback(0);
  CIdma idma;
  CVideoPanKZ720 pan(&idma, 1);
  CTvVideoPanSource conv;
  conv.SetPanorama(&pan);
  const scene::Tv pic{true, 0, 0};
  const int32_t n = tv.SamplesPerRequest();
  std::vector<double> frame(size_t(n), 0.0);
  std::vector<double> ms, convMs;
  int pictures = 0;
  for (int r = 0; r < rounds; ++r) {
    scene::tv::Composite(&pic, uint64_t(r) * 104729u, frame.data(), size_t(n));
    std::vector<CIFPanClientBuffer*> blocks = RawFrame(frame.data(), n);
    auto t0 = std::chrono::steady_clock::now();
    int32_t at = 0;
    for (CIFPanClientBuffer* b : blocks) at += conv.TakeSamples(b, tv.Samples() + at, n - at);
    auto t1 = std::chrono::steady_clock::now();
    pictures += tv.CalcTv() ? 1 : 0;
    auto t2 = std::chrono::steady_clock::now();
    convMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    for (CIFPanClientBuffer* b : blocks) delete b;
    if (at != n) {
      std::printf("the blocks gave %d of %d samples\n", at, n);
      return 1;
    }
  }
  os::shutdown();
  const double median = Median(ms), worst = *std::max_element(ms.begin(), ms.end());
  const double conversion = Median(convMs), total = median + conversion;
  std::printf("TV picture (625 lines, 768 pixels): median %.1f ms, worst %.1f ms over %d frames, %d pictures; "
              "converting the frame's blocks %.1f ms; together %.1f ms: a frame request spans 80 ms: %s\n",
              median, worst, rounds, pictures, conversion, total, total < 80.0 ? "within" : "TOO SLOW");
  return total < 80.0 && pictures == rounds ? 0 : 1;
}
