// A software version text of 30 bytes, as stored in RxConfSwVersion:
//   0-5 version (V or B, "%02d.%02d"), 6 blank, 7-16 date "YYYY-MM-DD", 17 blank,
//   18-28 "build:" and five digits, 29 terminator.
#pragma once

#include <cstdint>

class LocDatSwVersion {
 public:
  enum { TEXT_BYTES = 30 };

  LocDatSwVersion();
  explicit LocDatSwVersion(const char* text);

  void setVersion(bool beta, int32_t major, int32_t minor, int32_t year, int32_t month, int32_t day,
                  uint32_t build);

  // Each getter cuts the text behind its part and points into it.
  char* getVersion();
  int32_t getVersionLen() const { return 6; }
  char* getYear();
  char* getMonth();
  char* getDay();
  char* getBuild();

  bool noVersion() const;
  bool noDate() const;
  // The character at position 18: 0 when the text has no build part.
  char noBuild() const { return m_szText[18]; }

  const char* c_str() const { return m_szText; }

 private:
  bool BlanksUpToEnd(int from, int to) const;

  char m_szText[TEXT_BYTES];
};

// Reads "Mon DD YYYY" (the build date). Only when all three items are read is the month looked
// up (a name not in the list gives 1); with fewer items only what was read is written.
void parseDATE(const char* text, int32_t& month, int32_t& day, int32_t& year);
