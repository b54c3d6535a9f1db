// The IF DSP's RDS and selective-call outputs, from the broadcast content of the strongest
// emitter in the passband.
//
// RDS (data block kind 3): while switched on (command 36 with 4; 8 switches it off) and an FM
// emitter with RDS content is the strongest in band, the block carries the biphase samples that
// accrued since the previous read, 2375 a second, at most 4094 (the rest is lost, counted), as
// 24-bit words; then the flags word as the block's last item (bit 0 stereo pilot, bit 1 ARI);
// then the trailing word. Without such an emitter the block is empty (count 0, trailing word).
//
// Selective call (kind 4): while switched on (command 36 with 16; 32 off), every 40 ms slot that
// passed since the previous read gives one record per filter bank ({-bank, -channels, -1, the
// channel energies}); a DCS code adds {-7, -1, -1, code number}. At most 22 slots (the newest) go
// into one block, the older ones are lost, counted. The tones come from the strongest emitter's
// selective-call sequence, which starts again every period; the banks' channels and the tone of
// each digit are listed in scene/broadcast.cpp.
#include <algorithm>

#include "devices/dsp/ifdsp.h"
#include "scene/broadcast.h"

namespace dsp {

struct IfDspModel::DecoderFeed {
  bool rdsOn = false, selcallOn = false;
  int rdsEmitter = -1;
  std::unique_ptr<scene::RdsStream> rds;
  uint64_t rdsFrom = 0;      // time base of the next sample
  double rdsPending = 0.0;   // samples due, fractional
  uint64_t selFrom = 0;
  uint64_t slot = 0;         // slots since the selective-call emitter came in
  int selEmitter = -1;
  uint64_t rdsLost = 0, selLost = 0;   // samples and slots a late reader missed
};

namespace {
constexpr std::size_t kMaxRds = 4094;
constexpr uint64_t kMaxSlots = 22;
}  // namespace

uint64_t IfDspModel::RdsLost() const { return m_pFeed ? m_pFeed->rdsLost : 0; }
uint64_t IfDspModel::SelcallLost() const { return m_pFeed ? m_pFeed->selLost : 0; }

void IfDspModel::DecoderSwitch(uint32_t p) {
  if (!m_pFeed) m_pFeed = std::make_shared<DecoderFeed>();
  DecoderFeed& f = *m_pFeed;
  const uint64_t now = os::now_tb();
  if (p == 4 && !f.rdsOn) {
    f.rdsOn = true;
    f.rdsFrom = now;
    f.rdsPending = 0.0;
  } else if (p == 8) {
    f.rdsOn = false;
  } else if (p == 16 && !f.selcallOn) {
    f.selcallOn = true;
    f.selFrom = now;
  } else if (p == 32) {
    f.selcallOn = false;
  }
}

void IfDspModel::AnswerDecoderBlock(uint32_t kind, const scene::Reading& r) {
  if (!m_pFeed) m_pFeed = std::make_shared<DecoderFeed>();
  DecoderFeed& f = *m_pFeed;
  const scene::Scene& sc = Sc();
  const scene::Emitter* e =
      (r.hasEmitter && r.emitter >= 0 && std::size_t(r.emitter) < sc.Emitters().size()) ? &sc.Emitters()[size_t(r.emitter)]
                                                                                        : nullptr;
  const uint64_t now = os::now_tb();
  const double hz = double(os::timebase_freq());
  if (kind == 3) {
    const bool rds = f.rdsOn && e != nullptr && e->rds.on && e->mod == scene::Mod::FM;
    if (!rds) {
      f.rdsEmitter = -1;
      f.rdsFrom = now;
      Answer(0);
      Answer(0);
      return;
    }
    if (f.rdsEmitter != r.emitter || !f.rds) {
      // the samples accrue from the last read that had none
      f.rds = std::make_unique<scene::RdsStream>(e->rds);
      f.rdsEmitter = r.emitter;
    }
    f.rdsPending += double(now - f.rdsFrom) * scene::RdsStream::kSampleRate / hz;
    f.rdsFrom = now;
    std::size_t n = std::size_t(std::min(f.rdsPending, double(kMaxRds)));
    const double rest = f.rdsPending - double(n);
    f.rdsPending = std::min(rest, 1.0);
    f.rdsLost += uint64_t(rest - f.rdsPending);
    std::vector<int32_t> s(n);
    f.rds->Next(s.data(), n);
    Answer(uint32_t(n + 1));
    for (int32_t v : s) Answer(uint32_t(v) & 0xFFFFFF);
    Answer(e->rds.stereo ? 1u : 0u);
    Answer(0);
    return;
  }
  const bool sel = f.selcallOn && e != nullptr && e->selcall.on;
  if (!sel || f.selEmitter != r.emitter) {
    // a new sequence starts; its slots accrue from the last read that had none
    f.selEmitter = sel ? r.emitter : -1;
    f.slot = 0;
  }
  if (!sel) {
    f.selFrom = now;
    Answer(0);
    Answer(0);
    return;
  }
  const double slotTb = hz * scene::selcall::kSlotUs / 1e6;
  uint64_t due = uint64_t(double(now - f.selFrom) / slotTb);
  f.selFrom += uint64_t(double(due) * slotTb);
  if (due > kMaxSlots) {
    f.slot += due - kMaxSlots;   // an overrun loses the oldest slots
    f.selLost += due - kMaxSlots;
    due = kMaxSlots;
  }
  const uint64_t period = std::max<uint64_t>(1, uint64_t(e->selcall.periodS * 1e6 / scene::selcall::kSlotUs));
  const bool continuous = scene::selcall::Length(e->selcall) == ~uint64_t(0);
  std::vector<int32_t> w;
  for (uint64_t i = 0; i < due; ++i, ++f.slot)
    scene::selcall::Slot(e->selcall, continuous ? f.slot : f.slot % period, w);
  Answer(uint32_t(w.size()));
  for (int32_t v : w) Answer(uint32_t(v) & 0xFFFFFF);
  Answer(0);
}

}  // namespace dsp
