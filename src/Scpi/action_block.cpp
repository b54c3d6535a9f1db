// Definite-length blocks: parameter-set text, suppression list, one memory channel, a file of the
// RAM volume, equalizer data, module EEPROM contents and a whole RAM-volume image. A block may
// span many input chunks; the action is called once per chunk until the block is complete.
//
// A block is taken whole or not at all: what arrives is collected (or checked word by word) and
// applied only when the last byte is in and the whole is sound. A block refused at its start or
// in a later chunk is swallowed to its end and reported there, so that block bytes never reach
// the parser as commands.
#include <cstring>
#include <new>

#include "Scpi/remoteactionvn460.h"
#include "Scpi/scpierror.h"
#include "WebServer/vfs.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"

namespace {

enum : COMMAND_MODE_TYPE {
  BLK_STATUS_DATA = 0x4b,
  BLK_SUPP_LIST = 0x65,
  BLK_MEM_CONTENTS = 0x83,
  BLK_FILE = 0x87,
  BLK_EQUALIZER = 0x92,
  BLK_EEPROM = 0xfa,
  BLK_VFS_IMAGE = 0xfb,
};

enum : int32_t { TRACE_SSTART = 3, TRACE_SSTOP = 4 };
constexpr uint32_t kSuppEntries = 100;
constexpr int32_t kEepromWindow = 16384;
constexpr int16_t DD_FILE_SYSTEM_BUSY = 75;
// Results of the driver's raw EEPROM access.
constexpr int32_t kEepromOutsidePart = 0x920002;

uint32_t Word(const uint8_t* b, bool swapped) {
  return swapped ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24
                 : uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24;
}

// A loaded image must describe itself: used entries first, names terminated, every file inside
// the data the image carries.
bool ImageSound(const unsigned char* image, uint32_t length) {
  if (length < VfsLayout::kDataPos) return false;
  const uint64_t data = length - VfsLayout::kDataPos;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < VfsLayout::kEntries; ++i) {
    const auto* e = reinterpret_cast<const FileInfo*>(image + i * VfsLayout::kEntrySize);
    if (!e->isUsed()) break;
    if (e->nameLen() >= VfsLayout::kNameSize) return false;
    sum += e->getSize();
    if (sum > data || uint64_t(e->getOffset()) + e->getSize() > data) return false;
  }
  return true;
}

}  // namespace

long CRemoteActionVN460::BlockAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t, char** data,
                                     uint16_t* available, long length, uint8_t query, short continuation,
                                     CError& error) {
  if (data == nullptr || *data == nullptr || available == nullptr || length <= 0) {
    error = CError(E_INVALID_BLOCK, 0, 0);
    return 2;
  }
  if (continuation == 0) {
    m_ulBlockLeft = uint32_t(length);
    m_ulBlockDone = 0;
    m_BlockError = CError();
    // A block refused here is still swallowed whole: its bytes must never reach the parser.
    if (query) {
      sendParameter();
      m_BlockError = CError(E_BLOCK_NOT_ALLOWED, 0, 0);
    } else {
      m_BlockError = BlockStart(code, uint32_t(length));
    }
  }
  const uint32_t n = *available < m_ulBlockLeft ? *available : m_ulBlockLeft;
  const char* bytes = *data;
  *data += n;
  *available = uint16_t(*available - n);
  m_ulBlockLeft -= n;
  if (!m_BlockError.IsError()) BlockChunk(code, bytes, n);
  m_ulBlockDone += n;
  if (m_ulBlockLeft > 0) return 1;
  if (!m_BlockError.IsError()) BlockComplete(code, suffixes);
  BlockEnd();
  error = m_BlockError;
  return error.IsError() ? 2 : 0;
}

// A block its client cut off ends as a refused one: an upload that never got its announced
// length must not stay as a file that looks whole.
void CRemoteActionVN460::ConnectionEnded() {
  if (m_ulBlockLeft == 0) return;
  m_ulBlockLeft = 0;
  if (!m_BlockError.IsError()) m_BlockError = CError(E_INVALID_BLOCK, 0, 0);
  BlockEnd();
}

// First call: whether the command can take a block of this length; prepares the collection.
CError CRemoteActionVN460::BlockStart(COMMAND_MODE_TYPE code, uint32_t length) {
  const CError invalid(E_INVALID_BLOCK, 0, 0);
  const bool swapped = m_Format.m_ulByteOrder == Format::BORDER_SWAPPED;
  m_nPartial = 0;
  switch (code) {
    case BLK_STATUS_DATA:
      if (length > kStatusDataSize || m_pStatusData == nullptr) return invalid;
      m_pStatusWrite = m_pStatusData;
      return CError();
    case BLK_SUPP_LIST:
      if (length % 4 != 0 || length > 4 * kSuppEntries) return invalid;
      m_alItem[1] = 0;
      return CError();
    case BLK_MEM_CONTENTS:
      if (length != MemSet::kRecordLength) return invalid;
      m_MemSet.m_bSwap = swapped ? 1 : 0;
      return CError();
    case BLK_FILE: {
      // The name the string item left; none when it was refused.
      std::memcpy(m_szBlockFile, m_szReply, sizeof(m_szBlockFile) - 1);
      m_szBlockFile[sizeof(m_szBlockFile) - 1] = '\0';
      Vfs* ram = vfsCluster.getVfs(1);
      if (ram == nullptr) return CError(E_MASS_STORAGE, 0, 0);
      if (m_szBlockFile[0] == '\0') return CError(E_FILE_NAME, 0, 0);
      if (ClaimFileSystem().IsError()) return CError(E_MASS_STORAGE, DD_FILE_SYSTEM_BUSY, 0);
      // The file is collected and stored whole at the block's end: no reader ever gets a part
      // of it, and the picture update or a deletion by index in between cannot cut it. What
      // cannot be stored now is refused before anything is collected, and the mark goes back
      // at once rather than while the rest of the block is swallowed.
      CError refused = FileError(ram->addable(m_szBlockFile, int(length)));
      if (!refused.IsError() && !StageBlock(length)) refused = CError(E_EXECUTION, 0, 0);
      if (refused.IsError()) ReleaseFileSystem();
      else m_bOwnBusyMark = true;
      return refused;
    }
    case BLK_EQUALIZER:
      if (length > m_Equalizers.m_nCapacity) return invalid;
      m_Equalizers.Reset();
      m_Equalizers.SetSwap(swapped);
      return CError();
    case BLK_EEPROM:
      if (m_alItem[1] < 0 || int64_t(m_alItem[1]) + m_alItem[2] > kEepromWindow)
        return CError(E_DATA_OUT_OF_RANGE, 0, 0);
      // The block is the data the length item announced, no more and no less.
      if (int64_t(length) != m_alItem[2]) return invalid;
      return StageBlock(length) ? CError() : CError(E_EXECUTION, 0, 0);
    case BLK_VFS_IMAGE: {
      Vfs* ram = vfsCluster.getVfs(1);
      if (ram == nullptr) return CError(E_EXECUTION, 0, 0);
      if (length < VfsLayout::kDataPos || length > ram->getImageSize()) return invalid;
      if (ClaimFileSystem().IsError()) return CError(E_MASS_STORAGE, DD_FILE_SYSTEM_BUSY, 0);
      m_bOwnBusyMark = true;
      return StageBlock(length) ? CError() : CError(E_EXECUTION, 0, 0);
    }
    default:
      return CError();
  }
}

void CRemoteActionVN460::BlockChunk(COMMAND_MODE_TYPE code, const char* bytes, uint32_t n) {
  switch (code) {
    case BLK_STATUS_DATA:
      std::memcpy(m_pStatusWrite, bytes, n);
      m_pStatusWrite += n;
      return;
    case BLK_SUPP_LIST:
      return SuppListWords(reinterpret_cast<const uint8_t*>(bytes), n);
    case BLK_MEM_CONTENTS:
      std::memcpy(m_szReply + m_ulBlockDone, bytes, n);
      return;
    case BLK_EQUALIZER:
      if (!m_Equalizers.Append(bytes, n)) m_BlockError = CError(E_INVALID_BLOCK, 0, 0);
      return;
    case BLK_FILE:
    case BLK_EEPROM:
    case BLK_VFS_IMAGE:
      if (m_pBlockStage != nullptr) std::memcpy(m_pBlockStage + m_ulBlockDone, bytes, n);
      return;
    default:
      return;
  }
}

// Words may be cut anywhere between chunks: the bytes of a partial word wait for the next one.
void CRemoteActionVN460::SuppListWords(const uint8_t* bytes, uint32_t n) {
  const bool swapped = m_Format.m_ulByteOrder == Format::BORDER_SWAPPED;
  CParameter* set = Pending();
  for (uint32_t i = 0; i < n; ++i) {
    m_aPartial[m_nPartial++] = bytes[i];
    if (m_nPartial < 4) continue;
    m_nPartial = 0;
    const uint32_t f = Word(m_aPartial, swapped);
    const int16_t index = int16_t(m_alItem[1]++);
    if (set == nullptr) continue;
    if (m_alItem[0] == TRACE_SSTART) set->setFScanSuppFreqStart(f, index);
    else if (m_alItem[0] == TRACE_SSTOP) set->setFScanSuppFreqStop(f, index);
  }
}

// Why a parameter-set text was not taken whole: the reader's record of its first fault in the
// text (a record it passed over comes before the one it stopped on). A length not followed by
// ":" stops the reader without a record: a syntax error too.
CError CRemoteActionVN460::ParameterTextError(const CParameter& set, int32_t result) {
  if (set.getScanPassedOver().IsError()) return set.getScanPassedOver();
  if (result == 0) return CError();
  return set.getError().IsError() ? set.getError() : CError(E_SYNTAX, 0, 0);
}

// The error of a file the RAM volume would not (or did not) take.
CError CRemoteActionVN460::FileError(int result) {
  switch (result) {
    case VFS_OK: return CError();
    case VFS_EXISTS: return CError(E_FILE_NAME, 0, 0);
    case VFS_DIR_FULL: return CError(E_DIRECTORY_FULL, 0, 0);
    case VFS_NO_ROOM: return CError(E_MEDIA_FULL, 0, 0);
    case VFS_BAD_NAME: return CError(E_FILE_NAME, 0, 0);
    default: return CError(E_EXECUTION, 0, 0);
  }
}

void CRemoteActionVN460::BlockComplete(COMMAND_MODE_TYPE code, uint16_t* suffixes) {
  CParameter* set = Pending();
  switch (code) {
    case BLK_STATUS_DATA: {
      if (set == nullptr) return;
      // A text is applied only when the whole of it reads: a trial set first. Its error is the
      // reader's own; a record the reader passed over counts as one that failed, except one of an
      // element this receiver does not have (a text of another version).
      const int32_t len = int32_t(m_pStatusWrite - m_pStatusData);
      auto* trial = new CParameter;
      trial->init(nullptr, true);
      const int32_t r = trial->scanAllParams(m_pScanner, m_pStatusData, len, 0, 5);
      m_BlockError = ParameterTextError(*trial, r);
      delete trial;
      if (!m_BlockError.IsError())
        m_BlockError = ParameterTextError(*set, set->scanAllParams(m_pScanner, m_pStatusData, len, 0, 5));
      return;
    }
    case BLK_FILE: {
      Vfs* ram = vfsCluster.getVfs(1);
      m_BlockError = ram == nullptr ? CError(E_MASS_STORAGE, 0, 0)
                                    : FileError(ram->add(m_szBlockFile, m_pBlockStage, int(m_ulBlockDone)));
      return;
    }
    case BLK_MEM_CONTENTS:
      m_MemSet.loadFromBuffer(m_szReply);
      CharacterAction(BLK_MEM_CONTENTS, suffixes, 11, 0, m_MemSet.getByte(MemSet::OFS_ACTIVE), 0, '\n',
                      m_BlockError);
      return;
    case BLK_EQUALIZER:
      // Every record is checked before the first one goes into the set.
      m_BlockError = m_Equalizers.Read(nullptr);
      if (!m_BlockError.IsError()) m_BlockError = m_Equalizers.Read(set);
      return;
    case BLK_EEPROM: {
      const int32_t r =
          Dc()->setEepromDispatched(m_alItem[0], m_alItem[1], int32_t(m_ulBlockDone),
                                    reinterpret_cast<const uint8_t*>(m_pBlockStage));
      if (r == kEepromOutsidePart) m_BlockError = CError(E_DATA_OUT_OF_RANGE, 0, 0);
      else if (r == CDataContainer::EEPROM_NO_RECEIVER) m_BlockError = CError(E_HARDWARE_MISSING, 0, 0);
      else if (r != 0) m_BlockError = CError(E_EXECUTION, 0, 0);
      return;
    }
    case BLK_VFS_IMAGE: {
      Vfs* ram = vfsCluster.getVfs(1);
      auto* image = reinterpret_cast<unsigned char*>(m_pBlockStage);
      if (!ImageSound(image, m_ulBlockDone)) {
        m_BlockError = CError(E_INVALID_BLOCK, 0, 0);
        return;
      }
      if (ram == nullptr || ram->deSerialize(m_pBlockStage, int(m_ulBlockDone)) != 0)
        m_BlockError = CError(E_EXECUTION, 0, 0);
      return;
    }
    default:
      return;
  }
}

// After every block, complete, refused or cut off: the busy mark is given back at once so that
// no other user waits for this session's next message.
void CRemoteActionVN460::BlockEnd() {
  if (m_bOwnBusyMark) {
    ReleaseFileSystem();
    m_bOwnBusyMark = false;
  }
  delete[] m_pBlockStage;
  m_pBlockStage = nullptr;
  m_nPartial = 0;
}

bool CRemoteActionVN460::StageBlock(uint32_t length) {
  delete[] m_pBlockStage;
  m_pBlockStage = new (std::nothrow) char[length];
  return m_pBlockStage != nullptr;
}
