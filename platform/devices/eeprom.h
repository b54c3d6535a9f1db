// Serial EEPROMs of the module kinds 0..9: size, page size, address folding into the slave
// address, write-enable latches, write cycles (the part does not answer while one runs) and, on
// the SPI part, the status register. Contents are plain bytes.
//
// Keeping them on disk: a write cycle only marks the part changed. One update of the module data
// spans several cycles, so the firmware says when its update is whole (eeprom_commit), and only
// then does OnCommit run, once, for a part that changed since the last commit. An update that
// does not return (its process was killed, at a stop of the program say) is discarded: the part
// goes back to what the last commit left, so that no later commit keeps it half made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/cpmi2c.h"
#include "board/cpmspi.h"

namespace devices {

struct EepromKind {
  uint32_t size;
  uint32_t page;
  int addrBytes;     // 1 or 2 word-address bytes
  uint8_t foldMask;  // slave-address bits that carry high address bits
  bool command17;    // a 0x17 command byte precedes the address
  bool latch;        // data writes need the write-enable latch (protection register)
  uint32_t cycleUs;  // write cycle
};
const EepromKind& eeprom_kind(int type);

class EepromBase {
 public:
  explicit EepromBase(int type);
  virtual ~EepromBase() = default;
  int Type() const { return m_nType; }
  uint32_t Size() const { return uint32_t(m_Mem.size()); }
  std::vector<uint8_t>& Bytes() { return m_Mem; }
  void Fill(uint8_t v);
  // Copies an image in (shorter images leave the rest erased, 0xFF).
  void Load(const uint8_t* data, uint32_t len);
  // Contents kept in a file: Save writes a temporary file, syncs it and renames it over `path`;
  // Load refuses a file larger than the part and leaves the contents as they were on failure.
  bool SaveFile(const std::string& path) const;
  bool LoadFile(const std::string& path);
  bool Busy() const;
  void SetCycleUs(uint32_t us) { m_nCycleUs = us; }
  uint32_t Commits() const { return m_nCommits; }
  // Written since the last Commit.
  bool Changed() const { return m_bChanged; }
  // Runs OnCommit if the part changed since the last commit; whether it ran.
  bool Commit();
  // Takes the part back to its contents at the last commit (or Load, Fill); whether it changed
  // since.
  bool Discard();
  std::function<void()> OnCommit;

 protected:
  void BeginCycle();
  int m_nType;
  std::vector<uint8_t> m_Mem;
  std::vector<uint8_t> m_Kept;   // the contents at the last commit
  uint32_t m_nCycleUs;
  uint64_t m_nBusyUntil = 0;
  uint32_t m_nCommits = 0;
  bool m_bChanged = false;
};

// Kinds 0..4 and 6..9.
class I2cEeprom : public EepromBase, public board::I2cDevice {
 public:
  I2cEeprom(int type, uint8_t device);
  ~I2cEeprom() override;
  void Attach();
  void Detach();
  bool Attached() const { return m_bAttached; }
  bool WriteEnabled() const { return m_bWel; }
  uint8_t Device() const { return m_nDevice; }

  bool Start(uint8_t addrByte) override;
  bool Send(uint8_t b) override;
  uint8_t Recv() override;
  void Stop() override;

 private:
  void ApplyWrite();
  uint8_t m_nDevice;
  bool m_bAttached = false;
  bool m_bWel = false;
  bool m_bRead = false;
  uint8_t m_nHigh = 0;       // address bits from the slave address
  int m_nPhase = 0;          // bytes received in this write: command, address, then data
  uint32_t m_nAddr = 0;      // address counter
  uint32_t m_nPageBase = 0;  // page of the write in progress
  std::vector<std::pair<uint32_t, uint8_t>> m_Pending;
  bool m_bBadCommand = false;
};

// Kind 5: commands READ 0x03, WRITE 0x02, WREN 0x06, WRDI 0x04, RDSR 0x05, WRSR 0x01; status bit
// 0x01 write in progress, 0x02 write-enable latch. A command ends when the part is deselected.
class SpiEeprom : public EepromBase, public board::SpiDevice {
 public:
  explicit SpiEeprom(uint8_t address);
  ~SpiEeprom() override;
  void Attach();
  void Detach();
  bool Attached() const { return m_bAttached; }
  uint8_t Address() const { return m_nAddress; }
  uint8_t Status() const;
  bool Selected() const { return m_bSelected; }

  void Select() override;
  void Deselect() override;
  uint8_t Exchange(uint8_t mosi) override;

 private:
  uint8_t m_nAddress;
  bool m_bAttached = false;
  bool m_bSelected = false;
  bool m_bWel = false;
  uint8_t m_nSr = 0;  // block-protect bits
  int m_nCount = 0;   // bytes since select
  uint8_t m_nCmd = 0;
  uint32_t m_nAddr = 0;
  uint32_t m_nPageBase = 0;
  std::vector<std::pair<uint32_t, uint8_t>> m_Pending;
};

// The firmware's update of the part of `kind` at `device` (its slave address on I2C, its select
// address on SPI, as the firmware's EEPROM access names it) is whole: an attached part of that
// kind and address that changed runs its OnCommit. Unknown parts are ignored.
void eeprom_commit(long kind, long device);
// The update of that part did not return whole: the part goes back to its last commit.
void eeprom_discard(long kind, long device);

}  // namespace devices
