/*
 * Talks to a DSP56k through the byte-wide registers of its host port. Opening resets the DSP and
 * tests the port; until that test passes, transfers are refused. Words, host vectors and the boot
 * and program loads are built on polled register access with limited retries. The family class
 * adds a table of opened DSPs, through which one shared interrupt handler asks each module whether
 * it raised the request.
 */
#include "DrvModule/dsp/moddsp56k.h"

#include "DrvLowLevel/hostbus.h"
#include "OSLayer/wait.h"
#include "kernel/os.h"

// UPM programs of the host-port window: single-beat read at 0x00, write at 0x18, burst and
// exception entries as the memory controller defines them.
namespace {
constexpr unsigned long F = 0xFFFFFFFFul;
}

const CModDSP56k::UpmProgram CModDSP56k::m_cUPMBoot = {
    0xFFFFFC00, 0x0FFEFC00, 0x0FFCFC00, 0x0FFCFC04, 0xFFFFFC00, 0xFFFFFC00, 0xFFFFFD00, 0xFFFFFC01,
    0x00FFCC05, F, F, F, F, F, F, F,
    F, F, F, F, F, F, F, F,
    0xFFFFFC00, 0x0CFFFC00, 0x00FFFC00, 0x0FFFFC04, 0xFFFFFC00, 0xFFFFFC00, 0xFFFFFD00, 0xFFFFFC01,
    0x00FFCC05, F, F, F, F, F, F, F,
    F, F, F, F, F, F, F, F,
    0x00FFCC05, F, F, F, F, F, F, F,
    F, F, F, F, 0x00FFCC05, F, F, F,
};

const CModDSP56k::UpmProgram CModDSP56k::m_cUPMRdWr = {
    0xFFFFFC00, 0x0FFEFC00, 0x0FFCFC00, 0x0FFDDC04, 0xFFFFFC00, 0xFFFFFC01, F, F,
    0xFFFFFC01, F, F, F, F, F, F, F,
    F, F, F, F, F, F, F, F,
    0xFFFFFC00, 0x0CFFFC00, 0x00FFFC04, 0x03FFFC04, 0xFFFFFC00, 0xFFFFFC01, F, F,
    0xFFFFFC01, F, F, F, F, F, F, F,
    F, F, F, F, F, F, F, F,
    0xFFFFFC01, F, F, F, F, F, F, F,
    F, F, F, F, 0xFFFFFC01, F, F, F,
};

CHostBus* CModDSP56k::Bus() const { return static_cast<CHostBus*>(m_pHostBus); }

uint8_t CModDSP56k::Reg(uint32_t reg) {
  unsigned char v = 0xFF;
  if (CHostBus* b = Bus()) b->ReadByte(long(m_nHostBase) + long(reg), &v);
  return v;
}

void CModDSP56k::SetReg(uint32_t reg, uint8_t v) {
  if (CHostBus* b = Bus()) b->WriteByte(long(m_nHostBase) + long(reg), v);
}

// Reads once and then up to limit times more. With a limit of 3, the first read and the next two
// can succeed, while the third re-read always ends in failure.
bool CModDSP56k::Poll(uint32_t reg, uint8_t mask, uint8_t want, uint32_t limit) {
  if ((Reg(reg) & mask) == want) return true;
  for (uint32_t i = 1; i <= limit; ++i) {
    bool seen = (Reg(reg) & mask) == want;
    if (i == limit) return false;   // the last re-read does not count
    if (seen) return true;
  }
  return false;
}

void CModDSP56k::Wait(uint32_t us) {
  CWait w;
  w.Start(us);
  w.Wait();
}

int32_t CModDSP56k::Open(int32_t base) {
  m_nHostBase = base;
  DspReset();
  return DspCheck();
}

int32_t CModDSP56k::DspReset() {
  CHostBus* b = Bus();
  return b ? int32_t(b->Reset(long(m_nHostBase))) : kErrNotOpen;
}

int32_t CModDSP56k::DspCheck() {
  // Stays 0 unless both patterns pass, so after a failed test the transfer methods return
  // kErrNotOpen.
  m_nOpen = 0;
  CHostBus* b = Bus();
  if (!b) return kErrNotOpen;
  b->SetMode(m_pUPMBoot);
  // The vector register only serves as a scratch cell here and gets its old byte back after the
  // test.
  uint8_t kept = Reg(kIVR);
  SetReg(kIVR, 0x11);
  b->WriteByte(kCheckOffset, 0xAA);   // drive the data lines elsewhere: IVR must keep its byte
  if (Reg(kIVR) != 0x11) return kErrNotOpen;
  b->WriteByte(kCheckOffset, 0x55);
  if (Reg(kIVR) != 0x11) return kErrNotOpen;
  SetReg(kIVR, kept);
  m_nOpen = 1;
  b->SetMode(m_pUPMRdWr);
  return 0;
}

int32_t CModDSP56k::DspReadReg(uint32_t reg, uint8_t* value) {
  // While closed, the caller's variable is left as it was and the result is still 0, so callers
  // preset it.
  if (m_nOpen && value) *value = Reg(reg);
  return 0;
}

int32_t CModDSP56k::DspReadRX(uint32_t* word) {
  if (!m_nOpen) return kErrNotOpen;
  if (!Poll(kISR, kISR_RXDF, kISR_RXDF, m_nRxPoll)) return kErrRxTimeout;
  // The low byte comes last: reading it empties the register and lets the DSP's next word in.
  uint32_t w = uint32_t(Reg(kRXH)) << 16;
  w |= uint32_t(Reg(kRXM)) << 8;
  w |= Reg(kRXL);
  if (word) *word = w;
  return 0;
}

int32_t CModDSP56k::DspWriteTX(uint32_t word) {
  if (!m_nOpen) return kErrNotOpen;
  if (!Poll(kISR, kISR_TXDE, kISR_TXDE, m_nTxPoll)) return kErrTxTimeout;
  // Receive and transmit bytes share these addresses. Writing the low byte hands the word over, so
  // it has to be last.
  SetReg(kRXH, uint8_t(word >> 16));
  SetReg(kRXM, uint8_t(word >> 8));
  SetReg(kRXL, uint8_t(word));
  return 0;
}

int32_t CModDSP56k::DspWriteVector(uint32_t vector, bool waitTrdy) {
  if (!m_nOpen) return kErrNotOpen;
  // A set HC bit means the DSP has not yet accepted the previous command, which a new write would
  // overwrite.
  if (!Poll(kCVR, kCVR_HC, 0, m_nVectorPoll)) return kErrVectorTimeout;
  if (vector > 127) return kErrVectorRange;
  if (waitTrdy && !Poll(kISR, kISR_TRDY, kISR_TRDY, m_nTxPoll)) return kErrTxTimeout;
  BeforeHostCommand();
  SetReg(kCVR, uint8_t(((vector + kVectorBase) | kCVR_HC) & 0xFF));
  return 0;
}

int32_t CModDSP56k::DspWriteCommand(uint32_t vector, uint32_t word) {
  if (!m_nOpen) return kErrNotOpen;
  // TRDY means that no earlier word is still on its way, so the word written next is the one this
  // command picks up.
  if (!Poll(kISR, kISR_TRDY, kISR_TRDY, m_nCommandPoll)) return kErrCommandTimeout;
  int32_t r = DspWriteTX(word);
  if (r != 0) return r;
  // No second wait for TRDY: the word just written holds it low until the DSP fetches it, which
  // the command is there to trigger.
  return DspWriteVector(vector, false);
}

// Sends the loader, then a handshake word that the started loader must echo in the bits of the
// mask. A failed transfer skips the remaining transfers but not the restoring of HF0 and the
// normal bus timing at the end.
int32_t CModDSP56k::DspBoot(const uint32_t* image, uint32_t count) {
  if (!m_nOpen) return kErrNotOpen;
  CHostBus* b = Bus();
  b->SetMode(m_pUPMBoot);
  SetReg(kICR, uint8_t(Reg(kICR) & ~kICR_HF0));
  int32_t r = 0;
  for (uint32_t i = 0; i < count && r == 0; ++i) r = DspWriteTX(image[i]);
  Wait(m_nBootWait1);
  if (r == 0) r = DspWriteTX(m_nBootHandshake);
  if (r == 0) {
    Wait(m_nBootWait2);
    uint32_t answer = 0;
    r = DspReadRX(&answer);
    if (r == 0 && (answer & m_nBootMask) != (m_nBootHandshake & m_nBootMask)) r = kErrBootEcho;
  }
  SetReg(kICR, uint8_t(Reg(kICR) | kICR_HF0));
  b->SetMode(m_pUPMRdWr);
  return r;
}

int32_t CModDSP56k::DspLoad(const uint32_t* image, uint32_t count) {
  if (!m_nOpen) return kErrNotOpen;
  for (uint32_t i = 0; i < count; ++i) {
    // Stops at the first word that fails and reports kErrLoad in place of the timeout code; the
    // DSP then holds part of the image.
    if (DspWriteTX(image[i]) != 0) return kErrLoad;
  }
  return 0;
}

void CModDSP56k::EnableInterrupt() {
  if (!m_nOpen) return;
  {
    // The interrupt handler changes the same register through DisableInterrupt, so reading and
    // writing it back must not be split.
    os::IntLock lock;
    SetReg(kICR, uint8_t(Reg(kICR) | kICR_RREQ));
  }
  if (CHostBus* b = Bus()) b->SetIntMask(1);
}

void CModDSP56k::DisableInterrupt() {
  if (!m_nOpen) return;
  os::IntLock lock;
  // Only this DSP's request is turned off; the bus mask stays, as other DSPs share the interrupt.
  SetReg(kICR, uint8_t(Reg(kICR) & ~kICR_RREQ));
}

// ---- the DSP modules of the receiver family -------------------------------------------------

CModDSP56kVN460* CModDSP56kVN460::m_pDSPs[kMaxDSPs] = {};
int32_t CModDSP56kVN460::m_nDSPCount = 0;

CModDSP56kVN460::~CModDSP56kVN460() {
  // Modules live for the whole run; a module that goes anyway must not stay in the register.
  os::IntLock lock;
  int32_t j = 0;
  for (int32_t i = 0; i < m_nDSPCount; ++i) {
    if (m_pDSPs[i] != this) m_pDSPs[j++] = m_pDSPs[i];
  }
  for (int32_t i = j; i < m_nDSPCount; ++i) m_pDSPs[i] = nullptr;
  m_nDSPCount = j;
}

// Enters the module in the table even if the check failed, and only once however often it is
// opened.
int32_t CModDSP56kVN460::Open(int32_t base) {
  m_nHostBase = base;
  DspReset();
  int32_t r = DspCheck();
  bool known = false;
  for (int32_t i = 0; i < m_nDSPCount; ++i) known |= m_pDSPs[i] == this;
  // the table has room for every DSP a unit can carry; a further one is refused
  if (!known && m_nDSPCount < kMaxDSPs) {
    // The entry is written before the count rises, so the handler does not meet an unfilled place.
    // The first entry installs the handler for all.
    m_pDSPs[m_nDSPCount] = this;
    m_nDSPCount = m_nDSPCount + 1;
    if (m_nDSPCount == 1) InstallIntHandler();
  }
  return r;
}

int32_t CModDSP56kVN460::InstallIntHandler() {
  CHostBus* b = Bus();
  return b ? int32_t(b->RegisterHandler(&CModDSP56kVN460::IntHandler)) : kErrNotOpen;
}

void CModDSP56kVN460::IntHandler() {
  for (int32_t i = 0; i < m_nDSPCount; ++i) {
    if (m_pDSPs[i]) m_pDSPs[i]->CheckForInterrupt();
  }
}

// Returns 0 at the first read with HF3 clear and reports a full queue only if it stays set for the
// whole poll count. On a closed port the status stays 0, which reads as not full.
int32_t CModDSP56kVN460::IsFiFoFull() {
  uint8_t isr = 0;
  for (uint32_t i = 0; i < m_nFifoPoll; ++i) {
    DspReadReg(kISR, &isr);
    if (!(isr & kISR_HF3)) return 0;
  }
  return kErrQueueFull;
}

int32_t CModDSP56kVN460::GetCodeVersion(int32_t* version, int32_t* date) {
  uint32_t v = 0, d = 0;
  if (version) *version = 0;
  if (date) *date = 0;
  if (IsFiFoFull() != 0) return 0;
  // One command yields two words, version first and date second. Both are read here, since a date
  // left behind would be taken as the answer to the next read-out.
  int32_t r = DspWriteVector(14, true);
  if (r != 0) return r;
  r = DspReadRX(&v);
  if (r != 0) return r;
  if (version) *version = int32_t(v);
  r = DspReadRX(&d);
  if (r != 0) return r;
  if (date) *date = int32_t(d);
  return 0;
}
