// The default module-EEPROM images of the receiver, built from the descriptions in
// tools/modimage/ at build time (library kzmodimages).
#pragma once

#include <cstdint>

namespace modimage {

struct Image {
  const char* name;     // preselector, rfconverter, synthesizer, ifsection, mainboard
  uint32_t slot;        // the unit's slot: 0 preselector .. 4 mainboard
  uint32_t bus;         // 0 I2C, 1 SPI
  uint32_t eepromType;  // EEPROM kind 0..9
  uint32_t address;     // device address on its bus
  uint32_t size;        // bytes of the EEPROM
  const uint8_t* data;  // the image; bytes beyond length are erased (0xFF)
  uint32_t length;
};

extern const Image kImages[];
extern const uint32_t kImageCount;

// The image of a location, or null.
const Image* Find(uint32_t bus, uint32_t address);
const Image* Find(const char* name);

}  // namespace modimage
