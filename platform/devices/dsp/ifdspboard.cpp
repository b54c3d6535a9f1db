/*
 * Owns one register file and the model built on it, replacing both on each attach, so a reference
 * from an earlier attach no longer holds.
 */
#include "devices/dsp/ifdspboard.h"

#include <memory>

namespace dsp {

namespace {
std::unique_ptr<devices::Hi08> g_pPort;
std::unique_ptr<IfDspModel> g_pModel;
}  // namespace

IfDspModel& AttachIfDsp(const scene::Scene* sc) {
  DetachIfDsp();
  g_pPort = std::make_unique<devices::Hi08>();
  g_pModel = std::make_unique<IfDspModel>(*g_pPort, sc);
  g_pPort->Wire(0);
  return *g_pModel;
}

void DetachIfDsp() {
  // The model was built on the port, so it goes first.
  g_pModel.reset();
  g_pPort.reset();
}

IfDspModel* IfDsp() { return g_pModel.get(); }
devices::Hi08* IfDspPort() { return g_pPort.get(); }

}  // namespace dsp
