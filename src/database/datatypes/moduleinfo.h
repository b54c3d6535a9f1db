// Identity of one hardware module, taken from its EEPROM identity block.
#pragma once

#include <cstdint>
#include <cstring>

struct CModuleInfo {
  enum { TEXT_LEN = 15 };

  // The six numbers of the identity block, in block order.
  uint32_t m_nNumber1 = 0;
  uint8_t m_nNumber2 = 0;
  uint8_t m_nNumber3 = 0;
  uint16_t m_nNumber4 = 0;
  uint32_t m_nNumber5 = 0;
  uint16_t m_nNumber6 = 0;
  // Exactly 15 bytes: no terminator when all 15 are used.
  char m_acText[TEXT_LEN] = {};

  // Up to 15 characters of text; the rest of the field is zeroed.
  void SetText(const char* text) {
    std::memset(m_acText, 0, TEXT_LEN);
    if (text != nullptr) std::memcpy(m_acText, text, strnlen(text, TEXT_LEN));
  }
  std::size_t TextLength() const { return strnlen(m_acText, TEXT_LEN); }

  // The text compares over at most 15 characters.
  bool IsSame(const CModuleInfo& o) const {
    return m_nNumber1 == o.m_nNumber1 && m_nNumber2 == o.m_nNumber2 && m_nNumber3 == o.m_nNumber3 &&
           m_nNumber4 == o.m_nNumber4 && m_nNumber5 == o.m_nNumber5 && m_nNumber6 == o.m_nNumber6 &&
           std::strncmp(m_acText, o.m_acText, TEXT_LEN) == 0;
  }
  friend bool operator==(const CModuleInfo& a, const CModuleInfo& b) { return a.IsSame(b); }
};
