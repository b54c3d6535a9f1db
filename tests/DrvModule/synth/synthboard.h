// The synthesizer and the RF converter on the simulated board: the real SPI driver, the CPLD,
// converter and timer models, module EEPROMs in memory, and a sweep timer programmed as the
// processor board programs timers 1, 3 and 4.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DrvLowLevel/busfixture.h"
#include "DrvLowLevel/spi_kz720.h"
#include "DrvModule/fakes.h"
#include "DrvModule/synrfc1trvm.h"
#include "DrvModule/synrfc2.h"
#include "OSLayer/timesrv.h"
#include "board/cpmclock.h"
#include "board/hw.h"
#include "devices/synth/convcpld.h"
#include "devices/synth/synthcpld.h"
#include "devices/mainboard/gptimers.h"

namespace syntest {

class SynUnit : public CKZ720Unit {
 public:
  SynUnit() : ee(new modtest::FakeEEProm) { ReplaceEEProm(ee); }
  void AddBuses() override {
    AddBus(&host);
    AddBus(&i2c);
    AddBus(&spi);
  }
  modtest::FakeBus host{BUS_HOST}, i2c{BUS_I2C};
  CSPI_KZ720 spi;
  modtest::FakeEEProm* ee;
};

// Timer 1 ticks, timers 3 and 4 count; the interrupt process of timer 4 sends 0x320000.
class TestSweepTimer : public CSweepTimer {
 public:
  static constexpr uint32_t I = 0xF0000000u;
  void Config() {
    m_Int = os::create_process_fn(os::ProcType::Interrupt, "IntTimer4", [this] {
      hw::wr16(0xF0010DB6u, 0xFFFF);
      void* s = os::alloc(8, 0x320000);
      static_cast<uint32_t*>(s)[1] = 3;
      os::send(s, m_Waiting);
    }, 28, 15);
    os::start(m_Int);
    Unmask(true);
  }
  // A masked interrupt stands for a timer that never reports the end of its count.
  static void Unmask(bool on) {
    uint32_t v = hw::rd32(I + 0x10C20);
    hw::wr32(I + 0x10C20, on ? v | 0x2 : v & ~0x2u);
  }
  void SweepTimer_Start(uint32_t rate, uint32_t count) override {
    starts++;
    lastCount = count;
    hw::wr8(I + 0x10D80, uint8_t(hw::rd8(I + 0x10D80) & 0x70));
    hw::wr16(I + 0x10D90, 0x002A);
    hw::wr16(I + 0x10D9C, 0);
    hw::wr16(I + 0x10D94, 0);
    hw::wr16(I + 0x10DB0, 0xFFFF);
    m_Waiting = os::current_process();
    hw::wr8(I + 0x10D84, 0x80);
    hw::wr16(I + 0x10DB6, 0xFFFF);
    hw::wr16(I + 0x10DA2, 0x0036);
    hw::wr16(I + 0x10DA0, 0x0020);
    hw::wr32(I + 0x10DAC, 0);
    hw::wr16(I + 0x10D94, uint16_t((66000000u / 2) / rate - 1));
    hw::wr32(I + 0x10DA4, count);
    hw::wr8(I + 0x10D84, uint8_t(hw::rd8(I + 0x10D84) | 0x11));
    hw::wr8(I + 0x10D80, uint8_t(hw::rd8(I + 0x10D80) | 0x01));
  }
  void SweepTimer_Stop() override {
    stops++;
    hw::wr8(I + 0x10D80, uint8_t(hw::rd8(I + 0x10D80) & 0xFE));
    hw::wr8(I + 0x10D84, uint8_t(hw::rd8(I + 0x10D84) & 0xEE));
    hw::wr16(I + 0x10D9C, 0);
  }
  void SweepTimer_Wait() override { SweepTimer_WaitFor(kForever); }
  // Its reports are its own: nothing to drop.
  void SweepTimer_Drain() override {}
  bool SweepTimer_WaitFor(uint32_t us) override {
    static const os::SigSel sel[2] = {1, 0x320000};
    void* s = us == 0xFFFFFFFFu ? os::receive(sel) : os::receive_w_tmo((us + 999) / 1000, sel);
    if (s == nullptr) return false;
    os::free_buf(s);
    return true;
  }
  int starts = 0, stops = 0;
  uint32_t lastCount = 0;

 private:
  os::Pid m_Int = 0;
  os::Pid m_Waiting = 0;
};

inline MODULEDATA_IDENT_TYPE Ident(uint32_t part, uint16_t index) {
  MODULEDATA_IDENT_TYPE id;
  std::memset(id.m_aRaw, 0, sizeof id.m_aRaw);
  moddata::Put16(id.m_aRaw, 2);
  moddata::Put32(id.m_aRaw + 12, part);
  moddata::Put16(id.m_aRaw + 18, index);
  return id;
}

// Offset and bytes of each frame of a CPLD.
inline std::vector<std::string> Trace(const devices::CpldBus& b, uint8_t base) {
  std::vector<std::string> out;
  for (const auto& f : b.Frames()) out.push_back(std::to_string(int(f.address) - int(base)) + ": " + f.Hex());
  return out;
}

class SynthBoard : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    CSynRfc::ResetTables();
    CSynRfc2::ResetFirstInit();
    conv.Attach();
    syn.Attach();
    devices::gptimers::Attach(board::immr());
  }
  void TearDown() override {
    pTimeServer = nullptr;
    CTimeSrv::m_bInit = 0;
    devices::gptimers::Detach();
    syn.Detach();
    conv.Detach();
    BusTest::TearDown();
    CSynRfc::ResetTables();
  }
  // Runs fn in a process with the time-out service up, as after the bring-up.
  static bool RunT(const std::function<void()>& fn) {
    return Run([&] {
      CTimeSrv::m_nSysclk = uint32_t(board::cpm_clock() / 1000);
      TimeServer.Init();
      pTimeServer = &TimeServer;
      fn();
    });
  }
  // A unit with its buses open; the modules come from the factories on EEPROM images (or none).
  std::unique_ptr<SynUnit> MakeUnit() {
    auto u = std::make_unique<SynUnit>();
    u->AddBuses();
    return u;
  }
  template <class T>
  T* Make(SynUnit* u, long address, const std::vector<uint8_t>* image, uint32_t part = 52817063,
          uint16_t index = 4) {
    MODULEDATA_IDENT_TYPE id = Ident(part, index);
    CEEProm::EEPromTypes t = image ? CEEProm::EEPROM_TYPE5 : CEEProm::EEPROM_NONE;
    if (image) u->ee->Load(&u->spi, address, 5, *image);
    return static_cast<T*>(T::CreateModule(u, BUS_SPI, t, address, &id));
  }

  devices::ConverterCpld conv{200};
  devices::SynthesizerCpld syn{208};
};

}  // namespace syntest
