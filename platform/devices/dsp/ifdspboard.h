// The IF section's DSP as the board carries it: an HI08 register file in host-port slot 0 with
// the behavioural model behind it, answering from the current scene.
#pragma once

#include "devices/dsp/ifdsp.h"
#include "devices/hi08.h"
#include "scene/scene.h"

namespace dsp {

// Puts the DSP on the board (again, if it was there); the scene defaults to scene::Current().
IfDspModel& AttachIfDsp(const scene::Scene* sc = nullptr);
void DetachIfDsp();
// The DSP on the board, or null.
IfDspModel* IfDsp();
devices::Hi08* IfDspPort();

}  // namespace dsp
