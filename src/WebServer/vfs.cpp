// Virtual file system: the built-in volume and the RAM volume.
#include "WebServer/vfs.h"

#include <algorithm>
#include <cstring>

#include "kernel/os.h"

// Keeps named files in flat memory images: a directory at the front, a checksum, then the file
// data packed in directory order. Entry sizes and names are the source of truth; offsets and the
// checksum are derived from them, and writers finish by rebuilding both in
// populateOffsetsLocked(). A writer takes the volume lock, lets changing() copy files that are
// still open, and only then touches the image. Readers go through handles, which use their own
// copy if one was made and the live image otherwise. The cluster searches the RAM volume before
// the built-in one.
VfsCluster vfsCluster;

namespace {

// Host memory stands in for the RAM window at VfsLayout::kRamAddress.
alignas(64) unsigned char s_acRamWindow[VfsLayout::kRamSize];

// Put together byte by byte, so the result does not depend on the host's byte order or on p being
// aligned. Bytes 00 00 01 40 give 320.
uint32_t rd32be(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void wr32be(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// FileInfo holds only character arrays, so it has no alignment needs and can be laid over any 64
// bytes of an image.
const FileInfo* entryOf(const unsigned char* image, uint32_t i) {
  return reinterpret_cast<const FileInfo*>(image + i * VfsLayout::kEntrySize);
}

}  // namespace

// ---- FileInfo -----------------------------------------------------------------------------------

uint32_t FileInfo::getSize() const { return rd32be(m_acSize); }
uint32_t FileInfo::getOffset() const { return rd32be(m_acOffset); }
void FileInfo::setSize(uint32_t n) { wr32be(m_acSize, n); }
void FileInfo::setOffset(uint32_t n) { wr32be(m_acOffset, n); }

// Gives 56 when the field has no terminator; callers take that value as the sign of a damaged
// entry.
size_t FileInfo::nameLen() const { return strnlen(m_acName, VfsLayout::kNameSize); }

// An unterminated name matches nothing, and the lengths must agree first, so "a.txt" does not
// match "a.txt2". Case matters.
bool FileInfo::nameEquals(const char* name) const {
  size_t n = nameLen();
  return n < VfsLayout::kNameSize && std::strlen(name) == n && std::memcmp(m_acName, name, n) == 0;
}

// The zero first name byte is what makes the entry free; the offset value is only a filler that
// isUsed() does not look at.
void FileInfo::setFree() {
  setSize(0);
  setOffset(VfsLayout::kFreeOffset);
  std::memset(m_acName, 0, sizeof m_acName);
}

// Refuses a used entry with 1. The field is cleared first and at most 55 characters are copied, so
// the name stays terminated. The offset is left for populateOffsetsLocked() to set.
int FileInfo::addFileInfo(const char* name, int size) {
  if (isUsed()) return 1;
  std::memset(m_acName, 0, sizeof m_acName);
  std::strncpy(m_acName, name, sizeof m_acName - 1);
  setSize(uint32_t(size));
  return 0;
}

int FileInfo::appendFileInfo(const char*, int n) {
  if (!isUsed()) return 1;
  setSize(getSize() + uint32_t(n));
  return 0;
}

// ---- VfsData ------------------------------------------------------------------------------------

uint16_t VfsData::buildCheckSum(const unsigned char* image) {
  // 4096 words of at most 65535 stay below 2^32, so the sum cannot wrap before it is cut to 16
  // bits. A freshly formatted directory has 256 words of 0x5555 and zeros otherwise: 0x555500,
  // stored as 0x5500.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < VfsLayout::kDirSize; i += 2) sum += (uint32_t(image[i]) << 8) | image[i + 1];
  return uint16_t(sum);
}

bool VfsData::checkSumNOK(const unsigned char* image) {
  uint16_t stored = uint16_t((image[VfsLayout::kChecksumPos] << 8) | image[VfsLayout::kChecksumPos + 1]);
  return stored != buildCheckSum(image);
}

void VfsData::writeCheckSum(unsigned char* image) {
  uint16_t sum = buildCheckSum(image);
  image[VfsLayout::kChecksumPos] = uint8_t(sum >> 8);
  image[VfsLayout::kChecksumPos + 1] = uint8_t(sum);
}

// ---- lock ---------------------------------------------------------------------------------------

void CVfsLock::lock() {
  // Bring-up and host threads run alone; only processes contend for a volume.
  if (!os::running()) return;
  os::Pid me = os::current_process();
  if (me == 0) return;
  // This test needs no masking: the owner equals the caller only if the caller itself set it, and
  // nobody else changes it while the lock is held.
  if (m_nDepth != 0 && m_nOwner == me) {
    ++m_nDepth;
    return;
  }
  // Masked only to make the semaphore: a reader whose kill came at its last release unwinds at
  // the wait below, not at an unmask on its way there.
  if (m_pSem == nullptr) {
    os::IntLock masked;
    if (m_pSem == nullptr) m_pSem = os::create_sem(1);
  }
  os::wait_sem(m_pSem);
  m_nOwner = me;
  m_nDepth = 1;
}

void CVfsLock::reset() {
  m_pSem = os::running() ? os::create_sem(1) : nullptr;
  m_nOwner = 0;
  m_nDepth = 0;
}

// Calls from anyone but the owner are ignored, which also covers a guard whose lock() did nothing
// because no process was running.
void CVfsLock::unlock() {
  if (!os::running()) return;
  os::Pid me = os::current_process();
  if (me == 0 || m_nDepth == 0 || m_nOwner != me) return;
  if (--m_nDepth == 0) {
    m_nOwner = 0;
    // The owner is cleared before the signal: a waiter may run as soon as the unit is back, and
    // clearing afterwards could wipe the owner it has just written.
    os::signal_sem(m_pSem);
  }
}

// The release is a kernel call: a kill that arrives at it is carried out after the destructor,
// the unit given back (a throw out of a destructor would end the program).
CVfsGuard::~CVfsGuard() {
  os::NoUnwind inDestructor;
  m_Vfs.unlock();
}

// ---- Vfs ----------------------------------------------------------------------------------------

bool Vfs::nameValid(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  size_t n = strnlen(name, VfsLayout::kNameSize);
  // 55 characters pass and 56 do not, because the field needs one byte for the terminator.
  if (n >= VfsLayout::kNameSize) return false;
  for (size_t i = 0; i < n; ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Only used entries are checked in detail, so an all-zero directory counts as sound and empty.
// Sizes 100, 50 and 7 must have offsets 0, 100 and 150, and a used entry behind a free one fails.
bool Vfs::directorySound(const unsigned char* image, uint32_t capacity) {
  uint64_t sum = 0;
  bool freeSeen = false;
  for (uint32_t i = 0; i < VfsLayout::kEntries; ++i) {
    const FileInfo* e = entryOf(image, i);
    if (!e->isUsed()) {
      freeSeen = true;
      continue;
    }
    if (freeSeen) return false;
    if (e->nameLen() >= VfsLayout::kNameSize) return false;
    if (e->getOffset() != sum) return false;
    sum += e->getSize();
    if (sum > capacity) return false;
  }
  return true;
}

// Counts the unbroken run from entry 0; the first free entry ends the directory, whatever stands
// behind it.
int Vfs::usedCount() {
  int n = 0;
  while (n < int(VfsLayout::kEntries) && entry(n)->isUsed()) ++n;
  return n;
}

uint32_t Vfs::getUsedSize() {
  if (m_pImage == nullptr) return 0;
  // Summed in 64 bits because damaged sizes could wrap 32. The cap at the capacity lets callers
  // subtract the result from the capacity without going below zero.
  uint64_t sum = 0;
  for (int i = 0, n = usedCount(); i < n; ++i) sum += entry(i)->getSize();
  return sum > m_nCapacity ? m_nCapacity : uint32_t(sum);
}

// The busy byte is not the files': a format that its caller marked busy stays marked until that
// caller gives the mark back, so that no other user starts on the volume in between.
void Vfs::formatLocked() {
  // Only the directory and its checksum are rewritten; the old file data stays in memory but no
  // entry refers to it.
  for (uint32_t i = 0; i < VfsLayout::kEntries; ++i) entry(int(i))->setFree();
  VfsData::writeCheckSum(m_pImage);
}

void Vfs::format() {
  if (m_pImage == nullptr || m_bReadOnly) return;
  CVfsGuard g(*this);
  changing();
  formatLocked();
}

void Vfs::populateOffsetsLocked() {
  // Callers have often done this already. The second call finds the copies made and just moves the
  // generation on once more.
  changing();
  if (m_pImage == nullptr || m_bReadOnly) return;
  uint64_t sum = 0;
  uint32_t i = 0;
  for (; i < VfsLayout::kEntries && entry(int(i))->isUsed(); ++i) {
    FileInfo* e = entry(int(i));
    // A loaded directory is not trusted: an unterminated name or files beyond the volume
    // mean the image is not ours, and the volume is formatted.
    if (e->nameLen() >= VfsLayout::kNameSize || sum + e->getSize() > m_nCapacity) {
      formatLocked();
      return;
    }
    e->setOffset(uint32_t(sum));
    sum += e->getSize();
  }
  // Entries after the first free one are wiped too, so a name left behind a gap does not come back
  // as a file.
  for (; i < VfsLayout::kEntries; ++i) entry(int(i))->setFree();
  VfsData::writeCheckSum(m_pImage);
}

void Vfs::populateOffsets() {
  CVfsGuard g(*this);
  populateOffsetsLocked();
}

// Brings a directory that a partial load left unfinished back to the rules before a change.
void Vfs::repair() {
  // Needs the lock held. It may format the volume, so an index found before this call must be
  // looked up again.
  if (!directorySound(m_pImage, m_nCapacity)) populateOffsetsLocked();
}

int Vfs::name2index(const char* name) {
  if (m_pImage == nullptr || name == nullptr) return -1;
  for (int i = 0, n = usedCount(); i < n; ++i)
    if (entry(i)->nameEquals(name)) return i;
  return -1;
}

FileInfo* Vfs::getFileInfo(int index) {
  if (m_pImage == nullptr || index < 0 || index >= int(VfsLayout::kEntries)) return nullptr;
  FileInfo* e = entry(index);
  return e->isUsed() ? e : nullptr;
}

VfsFileHandle* Vfs::getVfsFileHandle(const char* name) {
  if (m_pImage == nullptr || name == nullptr) return nullptr;
  CVfsGuard g(*this);
  int i = name2index(name);
  if (i < 0) return nullptr;
  // The index means something only together with the generation it was found in, and the guard
  // keeps both from changing until the handle is listed. The caller owns the handle; deleting it
  // takes it off the list.
  auto* h = new VfsFileHandle(this, i, m_nGeneration);
  listHandle(h);
  return h;
}

// ---- open handles ---------------------------------------------------------------------------

void Vfs::listHandle(VfsFileHandle* h) {
  // The built-in image never changes: its handles need no copies.
  if (m_bReadOnly) return;
  h->m_pNextOpen = m_pOpen;
  h->m_pPrevOpen = nullptr;
  if (m_pOpen != nullptr) m_pOpen->m_pPrevOpen = h;
  m_pOpen = h;
  h->m_bListed = true;
}

void Vfs::unlistHandle(VfsFileHandle* h) {
  if (!h->m_bListed) return;
  if (h->m_pPrevOpen != nullptr) h->m_pPrevOpen->m_pNextOpen = h->m_pNextOpen;
  else m_pOpen = h->m_pNextOpen;
  if (h->m_pNextOpen != nullptr) h->m_pNextOpen->m_pPrevOpen = h->m_pPrevOpen;
  h->m_pPrevOpen = h->m_pNextOpen = nullptr;
  // Makes a second call harmless, and lets the destructor of a handle dropped by
  // forgetOpenHandles() leave without taking the lock.
  h->m_bListed = false;
}

int Vfs::openHandles() const {
  int n = 0;
  for (const VfsFileHandle* h = m_pOpen; h != nullptr; h = h->m_pNextOpen) ++n;
  return n;
}

// Must run before the first byte of the image is altered, since the copies are taken from it here.
void Vfs::changing() {
  for (VfsFileHandle* h = m_pOpen; h != nullptr; h = h->m_pNextOpen) {
    // Handles that already have a copy are done. The search below accepts only a copy of the same
    // generation, because the same entry number in an older one may have been another file.
    if (h->m_pKept != nullptr || h->m_nGeneration != m_nGeneration) continue;
    // Handles of the same file share one copy.
    for (VfsFileHandle* o = m_pOpen; o != h && h->m_pKept == nullptr; o = o->m_pNextOpen)
      if (o->m_pKept != nullptr && o->m_nGeneration == m_nGeneration && o->m_nEntry == h->m_nEntry)
        h->m_pKept = o->m_pKept;
    if (h->m_pKept != nullptr) continue;
    auto copy = std::make_shared<std::vector<char>>();
    FileInfo* e = getFileInfo(h->m_nEntry);
    // A file whose entry points outside the volume gets an empty copy, so its handle reads as
    // ended instead of reaching past the image.
    if (e != nullptr && uint64_t(e->getOffset()) + e->getSize() <= m_nCapacity) {
      const char* p = reinterpret_cast<const char*>(m_pImage + VfsLayout::kDataPos + e->getOffset());
      copy->assign(p, p + e->getSize());
    }
    h->m_pKept = std::move(copy);
  }
  ++m_nGeneration;
}

void Vfs::forgetOpenHandles() {
  if (m_pImage != nullptr) changing();
  while (m_pOpen != nullptr) unlistHandle(m_pOpen);
}

// Expects the lock held and a length that is not negative. The RAM volume's capacity is 16769021
// bytes: with 16769000 used, 21 more fit and 22 give VFS_NO_ROOM.
int Vfs::addableLocked(const char* name, int length) {
  if (name2index(name) >= 0) return VFS_EXISTS;
  if (usedCount() >= int(VfsLayout::kEntries)) return VFS_DIR_FULL;
  if (uint64_t(getUsedSize()) + uint64_t(length) > m_nCapacity) return VFS_NO_ROOM;
  return VFS_OK;
}

int Vfs::addable(const char* name, int length) {
  if (m_pImage == nullptr || m_bReadOnly) return VFS_NO_IMAGE;
  if (!nameValid(name)) return VFS_BAD_NAME;
  if (length < 0) return VFS_NO_ROOM;
  CVfsGuard g(*this);
  return addableLocked(name, length);
}

int Vfs::add(const char* name, const char* data, int length) {
  if (m_pImage == nullptr || m_bReadOnly) return VFS_NO_IMAGE;
  if (!nameValid(name)) return VFS_BAD_NAME;
  if (length < 0 || (length > 0 && data == nullptr)) return VFS_NO_ROOM;
  CVfsGuard g(*this);
  // Done before the answer is known, so even a refused add moves the generation on and gives open
  // handles their copies.
  changing();
  repair();
  const int r = addableLocked(name, length);
  if (r != VFS_OK) return r;
  int n = usedCount();
  // Read before the new entry is written, as it would be counted otherwise. The old total is also
  // where the new file's data starts.
  uint32_t used = getUsedSize();
  entry(n)->addFileInfo(name, length);
  if (length > 0) std::memcpy(m_pImage + VfsLayout::kDataPos + used, data, size_t(length));
  populateOffsetsLocked();
  return VFS_OK;
}

int Vfs::append(const char* name, const char* data, int length) {
  if (m_pImage == nullptr || m_bReadOnly) return VFS_NO_IMAGE;
  if (name == nullptr) return VFS_NOT_FOUND;
  CVfsGuard g(*this);
  repair();
  int i = name2index(name);
  if (i < 0) return VFS_NOT_FOUND;
  // Only the last file can grow in place; behind any other, the next file's data begins at once.
  if (i + 1 != usedCount()) return VFS_NOT_LAST;
  changing();
  if (length < 0 || (length > 0 && data == nullptr)) return VFS_NO_ROOM;
  uint32_t used = getUsedSize();
  if (uint64_t(used) + uint64_t(length) > m_nCapacity) {
    // When the new piece does not fit, the file collected so far is removed as well, so the caller
    // must start it again from the beginning.
    deleteEntry(i);
    return VFS_NO_ROOM;
  }
  entry(i)->appendFileInfo(name, length);
  if (length > 0) std::memcpy(m_pImage + VfsLayout::kDataPos + used, data, size_t(length));
  populateOffsetsLocked();
  return VFS_OK;
}

void Vfs::deleteEntry(int index) {
  if (m_pImage == nullptr || m_bReadOnly || index < 0 || index >= int(VfsLayout::kEntries)) return;
  CVfsGuard g(*this);
  // No gap is closed here: populateOffsetsLocked() ends the directory at the freed entry and
  // clears those behind it. delFile() is the one that keeps later files.
  entry(index)->setFree();
  populateOffsetsLocked();
}

int Vfs::delFile(int index) {
  // The built-in image is not ours to write.
  if (m_pImage == nullptr || m_bReadOnly) return 1;
  CVfsGuard g(*this);
  // The format index lies far above 127, so it cannot be a real entry, and it is tested before the
  // range check that would refuse it. Unlike format(), this way also clears the busy byte.
  if (index == VfsLayout::kFormatIndex) {
    changing();
    formatLocked();
    m_pImage[VfsLayout::kBusyPos] = 0;
    return 0;
  }
  repair();
  if (index < 0 || index >= int(VfsLayout::kEntries) || !entry(index)->isUsed()) return 1;
  changing();
  // Close the gap: the files behind move down by the deleted file's size, in order.
  int n = usedCount();
  FileInfo* e = entry(index);
  uint32_t off = e->getOffset();
  uint32_t size = e->getSize();
  uint32_t used = getUsedSize();
  unsigned char* data = m_pImage + VfsLayout::kDataPos;
  // With sizes 100, 50 and 7, deleting entry 1 moves 7 bytes from offset 150 to 100. The ranges
  // can overlap, hence memmove.
  std::memmove(data + off, data + off + size, used - off - size);
  if (index + 1 < n)
    std::memmove(entry(index), entry(index + 1), size_t(n - index - 1) * VfsLayout::kEntrySize);
  // The entries have moved down by one, so the last would otherwise be listed twice.
  entry(n - 1)->setFree();
  populateOffsetsLocked();
  return 0;
}

int Vfs::delFile(const char* name) {
  if (m_pImage == nullptr) return 1;
  if (m_bReadOnly) return VFS_READ_ONLY;
  CVfsGuard g(*this);
  repair();
  int i = name2index(name);
  if (i < 0) return 1;
  // Takes the lock a second time, which its owner may do; holding it since the lookup keeps the
  // index valid.
  return delFile(i) == 0 ? 0 : 1;
}

int Vfs::deSerialize(const char* data, int length) {
  if (m_pImage == nullptr || m_bReadOnly || length < 0 || uint32_t(length) > m_nSize ||
      (length > 0 && data == nullptr))
    return 1;
  CVfsGuard g(*this);
  changing();
  // The busy mark is its holder's, whoever that is by now, not the image's.
  const unsigned char busy = m_pImage[VfsLayout::kBusyPos];
  std::memcpy(m_pImage, data, size_t(length));
  m_pImage[VfsLayout::kBusyPos] = busy;
  // Offsets and checksum that came with the image are recomputed, not compared; sizes and names
  // decide whether it is kept or formatted.
  populateOffsetsLocked();
  return 0;
}

// Copies raw bytes at an image offset, directory included, and leaves offsets and checksum as they
// arrive. populateOffsets() completes the load; otherwise the next add, append or delete repairs
// an unsound directory.
int Vfs::deSerializePartially(const char* data, int offset, int length) {
  if (m_pImage == nullptr || m_bReadOnly || offset < 0 || length < 0 ||
      uint64_t(offset) + uint64_t(length) > m_nSize || (length > 0 && data == nullptr))
    return 1;
  CVfsGuard g(*this);
  changing();
  std::memcpy(m_pImage + offset, data, size_t(length));
  return 0;
}

uint32_t Vfs::getSerializedSize() {
  if (m_pImage == nullptr) return 0;
  return VfsLayout::kDataPos + getUsedSize();
}

// Takes no lock itself; the handle's read() holds it around the call. For a file of 100 bytes,
// position 90 with length 64 gives 10, and position 100 gives 0.
int Vfs::read(int index, uint32_t position, char* buffer, int length) {
  if (m_pImage == nullptr || index < 0 || index >= int(VfsLayout::kEntries) || length < 0) return -1;
  FileInfo* e = entry(index);
  if (!e->isUsed()) return -1;
  uint64_t off = e->getOffset();
  uint64_t size = e->getSize();
  // A directory in the middle of a load may hold anything: never read outside the image.
  if (off + size > m_nCapacity) return -1;
  if (position >= size) return 0;
  uint64_t n = size - position;
  if (n > uint64_t(length)) n = uint64_t(length);
  std::memcpy(buffer, m_pImage + VfsLayout::kDataPos + off + position, size_t(n));
  return int(n);
}

void Vfs::setBusy(bool busy) {
  if (m_pImage == nullptr || m_bReadOnly) return;
  CVfsGuard g(*this);
  changing();
  // The checksum covers only the directory, so it stays valid when this byte changes.
  m_pImage[VfsLayout::kBusyPos] = busy ? 1 : 0;
}

bool Vfs::isBusy() const { return m_pImage != nullptr && m_pImage[VfsLayout::kBusyPos] != 0; }

// ---- VfsFileHandle ------------------------------------------------------------------------------

// The lock and its release are kernel calls: a kill that arrives at one is carried out after the
// destructor, which waits for the lock another process may hold and unlists the handle (a throw
// out of a destructor would end the program).
VfsFileHandle::~VfsFileHandle() {
  os::NoUnwind inDestructor;
  if (!m_bListed || m_pVfs == nullptr) return;
  CVfsGuard g(*m_pVfs);
  m_pVfs->unlistHandle(this);
}

int VfsFileHandle::read(char* buffer, int length) {
  if (m_nEntry < 0 || m_pVfs == nullptr || length < 0) return -1;
  CVfsGuard g(*m_pVfs);
  int n;
  if (m_pKept != nullptr) {
    const size_t size = m_pKept->size();
    n = m_nPosition >= size ? 0 : int(std::min<size_t>(size - m_nPosition, size_t(length)));
    if (n > 0) std::memcpy(buffer, m_pKept->data() + m_nPosition, size_t(n));
  } else {
    // No copy and another generation: the entry may now be a different file, so the read fails
    // rather than return foreign data.
    if (m_pVfs->m_nGeneration != m_nGeneration) return -1;
    n = m_pVfs->read(m_nEntry, m_nPosition, buffer, length);
  }
  // Moved only after a successful read, so an error leaves the position where it was.
  if (n > 0) m_nPosition += uint32_t(n);
  return n;
}

int VfsFileHandle::getSize() {
  if (m_nEntry < 0 || m_pVfs == nullptr) return -1;
  CVfsGuard g(*m_pVfs);
  if (m_pKept != nullptr) return int(m_pKept->size());
  if (m_pVfs->m_nGeneration != m_nGeneration) return -1;
  if (m_pVfs->m_pImage == nullptr) return 0;
  FileInfo* e = m_pVfs->getFileInfo(m_nEntry);
  return e == nullptr ? -1 : int(e->getSize());
}

// Gives the start of the file whatever the read position. A pointer into a copy lives as long as
// the handles sharing it; one into the RAM image shows later changes, so hold the lock while using
// it.
const char* VfsFileHandle::getBuffer() {
  if (m_pKept != nullptr) return m_pKept->data();
  if (m_nEntry < 0 || m_pVfs == nullptr || m_pVfs->m_pImage == nullptr) return nullptr;
  FileInfo* e = m_pVfs->getFileInfo(m_nEntry);
  if (e == nullptr) return nullptr;
  return reinterpret_cast<const char*>(m_pVfs->m_pImage + VfsLayout::kDataPos + e->getOffset());
}

// ---- VfsCluster ---------------------------------------------------------------------------------

void VfsCluster::expRamThere(bool keepRam) {
  Vfs& v0 = m_Vfs[0];
  ++v0.m_nGeneration;
  // Also turns lock() and unlock() into no-ops for this volume, which has no writers.
  v0.m_bReadOnly = 1;
  if (vfs0DataSize > VfsLayout::kDataPos) {
    v0.m_pImage = const_cast<unsigned char*>(vfs0Data);
    v0.m_nSize = vfs0DataSize;
    v0.m_nCapacity = vfs0DataSize - VfsLayout::kDataPos;
  }

  Vfs& v1 = m_Vfs[1];
  // Has to come before the guard, which would otherwise wait on a semaphore of the previous
  // kernel.
  v1.m_Lock.reset();
  {
    CVfsGuard g(v1);
    // Runs while the old image is still in place, because the copies for open handles are read
    // from it.
    v1.forgetOpenHandles();
    ++v1.m_nGeneration;
    v1.m_pImage = s_acRamWindow;
    v1.m_nSize = VfsLayout::kRamSize;
    v1.m_nCapacity = VfsLayout::kRamSize - VfsLayout::kDataPos;
    v1.m_bReadOnly = 0;
    // Kept contents must be a sound image; anything else is formatted rather than trusted.
    if (!keepRam || VfsData::checkSumNOK(v1.m_pImage) ||
        !Vfs::directorySound(v1.m_pImage, v1.m_nCapacity))
      v1.formatLocked();
    ++v1.m_nGeneration;
    v1.m_pImage[VfsLayout::kBusyPos] = 0;
  }
  // Set last: until then getVfs() answers null on a first bring-up, and callers treat the volume
  // as absent.
  m_pVfs[0] = &v0;
  m_pVfs[1] = &v1;
}

VfsFileHandle* VfsCluster::getVfsFileHandle(const char* name) {
  // RAM first, so a loaded file hides a built-in one of the same name until it is deleted.
  for (int v = 1; v >= 0; --v) {
    if (m_pVfs[v] == nullptr) continue;
    VfsFileHandle* h = m_pVfs[v]->getVfsFileHandle(name);
    if (h != nullptr) return h;
  }
  return nullptr;
}

FileInfo* VfsCluster::getFileInfo(int v, int i) {
  Vfs* vfs = getVfs(v);
  return vfs == nullptr ? nullptr : vfs->getFileInfo(i);
}

int VfsCluster::delFile(int v, int i) {
  Vfs* vfs = getVfs(v);
  return vfs == nullptr ? 1 : vfs->delFile(i);
}

int VfsCluster::delFile(int v, const char* name) {
  Vfs* vfs = getVfs(v);
  return vfs == nullptr ? 1 : vfs->delFile(name);
}

uint32_t VfsCluster::getUsedSize() {
  uint32_t sum = 0;
  for (Vfs* v : m_pVfs)
    if (v != nullptr) sum += v->getUsedSize();
  return sum;
}

uint32_t VfsCluster::getAvailableSize() {
  uint32_t sum = 0;
  for (Vfs* v : m_pVfs)
    if (v != nullptr) sum += v->getCapacity() - v->getUsedSize();
  return sum;
}
