// Every module's EEPROM on its bus at its address, loaded with the module's default image.
#pragma once

#include <memory>
#include <vector>

#include "devices/eeprom.h"
#include "modimage/modimages.h"

namespace modtest {

// In catalogue order; the parts detach when they are destroyed.
inline std::vector<std::unique_ptr<devices::EepromBase>> AttachModuleEeproms() {
  std::vector<std::unique_ptr<devices::EepromBase>> parts;
  for (uint32_t i = 0; i < modimage::kImageCount; i++) {
    const modimage::Image& im = modimage::kImages[i];
    if (im.bus == 0) {
      auto p = std::make_unique<devices::I2cEeprom>(int(im.eepromType), uint8_t(im.address));
      p->Attach();
      p->Load(im.data, im.length);
      parts.push_back(std::move(p));
    } else {
      auto p = std::make_unique<devices::SpiEeprom>(uint8_t(im.address));
      p->Attach();
      p->Load(im.data, im.length);
      parts.push_back(std::move(p));
    }
  }
  return parts;
}

}  // namespace modtest
