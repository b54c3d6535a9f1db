#include "devices/population.h"

namespace devices {

BoardDevices::BoardDevices() = default;

BoardDevices::~BoardDevices() { Detach(); }

void BoardDevices::Attach() {
  preselector.Attach();
  rfConverter.Attach();
  synthesizer.Attach();
  ifSection.Attach();
  mainboard.Attach();
  temperature.Attach();
  preselectorRegs.Attach();
  hostPort.Wire(0);
  m_bAttached = true;
}

void BoardDevices::Detach() {
  if (!m_bAttached) return;
  preselector.Detach();
  rfConverter.Detach();
  synthesizer.Detach();
  ifSection.Detach();
  mainboard.Detach();
  temperature.Detach();
  preselectorRegs.Detach();
  hostPort.Unwire();
  m_bAttached = false;
}

EepromBase* BoardDevices::Module(int slot) {
  switch (slot) {
    case 0: return &preselector;
    case 1: return &rfConverter;
    case 2: return &synthesizer;
    case 3: return &ifSection;
    case 4: return &mainboard;
    default: return nullptr;
  }
}

}  // namespace devices
