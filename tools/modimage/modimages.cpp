/*
 * Looks up module images by scanning kImages from the start, so the first match wins.
 */
#include "modimage/modimages.h"

#include <cstring>

namespace modimage {

const Image* Find(uint32_t bus, uint32_t address) {
  for (uint32_t i = 0; i < kImageCount; i++)
    if (kImages[i].bus == bus && kImages[i].address == address) return &kImages[i];
  return nullptr;
}

// The name must not be null, and case matters.
const Image* Find(const char* name) {
  for (uint32_t i = 0; i < kImageCount; i++)
    if (std::strcmp(kImages[i].name, name) == 0) return &kImages[i];
  return nullptr;
}

}  // namespace modimage
