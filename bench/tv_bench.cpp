// Time per TV picture: the demodulator on one frame request of the scene's composite video
// (line sync, vertical sync, 625 lines scaled to 768 pixels, the bitmap stored in a RAM volume).
// One frame request holds two frames, 1250 lines of 64 us: 80 ms of video, so a picture must
// take less than that.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Decoder/tvdemod.h"
#include "WebServer/vfs.h"
#include "scene/broadcast.h"

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  std::vector<unsigned char> image(VfsLayout::kDataPos + 2 * 1024 * 1024, 0);
  Vfs ram;
  ram.m_pImage = image.data();
  ram.m_nSize = uint32_t(image.size());
  ram.m_nCapacity = 2 * 1024 * 1024;
  ram.format();
  CTVDemodulator tv;
  tv.SetVolume(&ram);
  tv.RegisterCallback(0);
  const scene::Tv pic{true, 0, 0};
  std::vector<double> ms;
  int pictures = 0;
  for (int r = 0; r < rounds; ++r) {
    scene::tv::Composite(&pic, uint64_t(r) * 104729u, tv.Samples(), size_t(tv.SamplesPerRequest()));
    auto t0 = std::chrono::steady_clock::now();
    pictures += tv.CalcTv() ? 1 : 0;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2], worst = ms.back();
  std::printf("TV picture (625 lines, 768 pixels): median %.1f ms, worst %.1f ms over %d frames, %d pictures; "
              "a frame request spans 80 ms: %s\n",
              median, worst, rounds, pictures, median < 80.0 ? "within" : "TOO SLOW");
  return median < 80.0 && pictures > 0 ? 0 : 1;
}
