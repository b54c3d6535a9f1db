// The default board as the whole-stack tests start from it: every slot's module image loaded and
// a scene of one FM emitter over the noise floor.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "devices/population.h"
#include "modimage/modimages.h"
#include "scene/scene.h"

namespace testboard {

inline constexpr const char* kImageOfSlot[devices::BoardDevices::kSlots] = {"preselector", "rfconverter",
                                                                           "synthesizer", "ifsection", "mainboard"};

// Attaches the board, loads the default images and plugs in a scene with one emitter.
inline void Populate(devices::BoardDevices& board, scene::Scene& scene, uint64_t emitterHz, double leveldBuV) {
  board.Attach();
  for (int slot = 0; slot < devices::BoardDevices::kSlots; slot++) {
    const modimage::Image* im = modimage::Find(kImageOfSlot[slot]);
    ASSERT_NE(im, nullptr) << kImageOfSlot[slot];
    board.Module(slot)->Load(im->data, im->length);
  }
  scene.SetNoiseFloor(-60.0);
  scene::Emitter e;
  e.freqHz = emitterHz;
  e.leveldBuV = leveldBuV;
  e.bwHz = 12'500;
  e.mod = scene::Mod::FM;
  e.devHz = 2'500;
  scene.Add(e);
  board.PlugIfDsp(&scene);
}

}  // namespace testboard
