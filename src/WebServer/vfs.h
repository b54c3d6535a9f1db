// Virtual file system: two flat volumes of named files, each one memory image.
//
// Image layout (big-endian):
//   0 .. 8191     directory, 128 entries of 64 bytes {u32 size, u32 offset, char name[56]}
//   8192 .. 8193  u16 checksum of the directory (sum of its 4096 words)
//   8194          busy byte
//   8195 ..       file data, packed in directory order
// Volume 0 is the built-in read-only image, volume 1 the 16 MiB RAM area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace os {
struct Semaphore;
}

// The built-in image, made at build time from the page sources.
extern const unsigned char vfs0Data[];
extern const uint32_t vfs0DataSize;

enum VfsResult : int {
  VFS_OK = 0,
  VFS_EXISTS = 1,      // add: a file of that name exists; delFile: not found / failed
  VFS_DIR_FULL = 2,    // add: 128 files
  VFS_NOT_FOUND = 2,   // append: no file of that name
  VFS_READ_ONLY = 2,   // delFile(name)
  VFS_NO_ROOM = 3,
  VFS_NO_IMAGE = 4,    // also: the volume is read-only
  VFS_NOT_LAST = 5,
  VFS_BAD_NAME = 6,    // empty, 56 characters or more, or control characters
};

// Fixed layout of a volume image.
struct VfsLayout {
  static constexpr uint32_t kEntries = 128;
  static constexpr uint32_t kEntrySize = 64;
  static constexpr uint32_t kNameSize = 56;
  static constexpr uint32_t kDirSize = kEntries * kEntrySize;   // 8192
  static constexpr uint32_t kChecksumPos = kDirSize;            // 8192
  static constexpr uint32_t kBusyPos = kDirSize + 2;            // 8194
  static constexpr uint32_t kDataPos = kDirSize + 3;            // 8195
  static constexpr uint32_t kFreeOffset = 0x55555555u;          // "UUUU"
  static constexpr int kFormatIndex = 0x4819;                   // delFile(index) formats
  static constexpr uint32_t kRamAddress = 0x0E020000u;
  static constexpr uint32_t kRamSize = 16u * 1024u * 1024u;
};

// One directory entry, a view of 64 bytes of an image.
struct FileInfo {
  unsigned char m_acSize[4];
  unsigned char m_acOffset[4];
  char m_acName[VfsLayout::kNameSize];

  bool isUsed() const { return m_acName[0] != 0; }
  uint32_t getSize() const;
  uint32_t getOffset() const;
  void setSize(uint32_t n);
  void setOffset(uint32_t n);
  // The name is terminated in a sound image; nameLen() never reads past the field.
  const char* getName() const { return m_acName; }
  size_t nameLen() const;
  bool nameEquals(const char* name) const;
  void setFree();

  int addFileInfo(const char* name, int size);
  int appendFileInfo(const char* name, int n);
};
static_assert(sizeof(FileInfo) == 64, "directory entry is 64 bytes");

struct VfsData {
  static uint16_t buildCheckSum(const unsigned char* image);
  static bool checkSumNOK(const unsigned char* image);
  static void writeCheckSum(unsigned char* image);
};

class Vfs;

// An open file. It reads the file as it was when the handle was made, to the end: a change of the
// volume while handles are open first copies the files they read (one copy per file, shared by
// its handles, freed with the last of them), so a reader is never cut short and a writer never
// waits for a reader. A handle made by hand (not by a lookup) fails once the volume changes.
class VfsFileHandle {
 public:
  VfsFileHandle(Vfs* vfs, int entry, uint32_t generation)
      : m_pVfs(vfs), m_nEntry(entry), m_nPosition(0), m_nGeneration(generation) {}
  ~VfsFileHandle();
  VfsFileHandle(const VfsFileHandle&) = delete;
  VfsFileHandle& operator=(const VfsFileHandle&) = delete;
  int read(char* buffer, int length);
  int getSize();
  const char* getBuffer();
  // Whether the handle reads its own copy of the file (the volume has changed since it was made).
  bool isKept() const { return m_pKept != nullptr; }

  Vfs* m_pVfs;
  int32_t m_nEntry;
  uint32_t m_nPosition;
  uint32_t m_nGeneration;

 private:
  friend class Vfs;
  std::shared_ptr<const std::vector<char>> m_pKept;
  // The volume's list of open handles (lookups only).
  VfsFileHandle* m_pPrevOpen = nullptr;
  VfsFileHandle* m_pNextOpen = nullptr;
  bool m_bListed = false;
};

// The volume lock: a counting semaphore of one unit that the owning process may take again
// (writers take it inside every change; the picture update takes it around several changes).
class CVfsLock {
 public:
  void lock();
  void unlock();
  // A new kernel: the old semaphore is gone with the old one.
  void reset();

 private:
  os::Semaphore* m_pSem = nullptr;
  uint32_t m_nOwner = 0;
  uint32_t m_nDepth = 0;
};

class Vfs {
 public:
  Vfs() = default;
  Vfs(const Vfs&) = delete;
  Vfs& operator=(const Vfs&) = delete;

  VfsFileHandle* getVfsFileHandle(const char* name);
  int add(const char* name, const char* data, int length);
  // What add would answer now, changing nothing.
  int addable(const char* name, int length);
  int append(const char* name, const char* data, int length);
  int delFile(int index);
  int delFile(const char* name);
  void deleteEntry(int index);
  void populateOffsets();
  // The volume replaced by an image; the busy byte stays as it is.
  int deSerialize(const char* data, int length);
  int deSerializePartially(const char* data, int offset, int length);
  uint32_t getSerializedSize();
  FileInfo* getFileInfo(int index);
  // Copies from a file; the count copied, 0 past the end, -1 for a bad entry.
  int read(int entry, uint32_t position, char* buffer, int length);
  int name2index(const char* name);
  void setBusy(bool busy);
  bool isBusy() const;
  // All entries free, checksum written; the busy byte stays as it is.
  void format();

  uint32_t getUsedSize();
  uint32_t getCapacity() const { return m_nCapacity; }
  uint32_t getImageSize() const { return m_nSize; }
  uint32_t getGeneration() const { return m_nGeneration; }
  // Open handles made by lookups (the files a change would copy first).
  int openHandles() const;
  unsigned char* getImage() { return m_pImage; }
  bool isReadOnly() const { return m_bReadOnly != 0; }
  void lock() { if (!m_bReadOnly) m_Lock.lock(); }
  void unlock() { if (!m_bReadOnly) m_Lock.unlock(); }

  // Whether a name can be stored: 1 to 55 printable characters.
  static bool nameValid(const char* name);
  // A directory that keeps every rule (used entries packed from 0, names terminated, offsets
  // the running sums, the sum within the capacity).
  static bool directorySound(const unsigned char* image, uint32_t capacity);

  uint32_t m_nSize = 0;
  uint32_t m_nCapacity = 0;
  unsigned char* m_pImage = nullptr;
  uint32_t m_bReadOnly = 0;
  CVfsLock m_Lock;
  uint32_t m_nGeneration = 0;

 private:
  friend class VfsCluster;
  friend class VfsFileHandle;
  FileInfo* entry(int i) { return reinterpret_cast<FileInfo*>(m_pImage + i * VfsLayout::kEntrySize); }
  // Every change goes through here, under the lock: open handles get their copies, then the
  // generation moves on.
  void changing();
  // A new image under the volume (bring-up): open handles keep their copies and leave the list.
  void forgetOpenHandles();
  void listHandle(VfsFileHandle* h);
  void unlistHandle(VfsFileHandle* h);
  VfsFileHandle* m_pOpen = nullptr;
  int usedCount();
  int addableLocked(const char* name, int length);
  void populateOffsetsLocked();
  void repair();
  void formatLocked();
};

class CVfsGuard {
 public:
  explicit CVfsGuard(Vfs& v) : m_Vfs(v) { m_Vfs.lock(); }
  ~CVfsGuard();
  CVfsGuard(const CVfsGuard&) = delete;
  CVfsGuard& operator=(const CVfsGuard&) = delete;

 private:
  Vfs& m_Vfs;
};

class VfsCluster {
 public:
  void expRamThere(bool keepRam);
  void expRamNotThere(bool keepRam) { expRamThere(keepRam); }
  VfsFileHandle* getVfsFileHandle(const char* name);
  FileInfo* getFileInfo(int v, int i);
  int delFile(int v, int i);
  int delFile(int v, const char* name);
  uint32_t getUsedSize();
  uint32_t getAvailableSize();
  // Volume v (0 built-in, 1 RAM) once set up, else null.
  Vfs* getVfs(int v) { return (v == 0 || v == 1) ? m_pVfs[v] : nullptr; }

  Vfs* m_pVfs[2] = {nullptr, nullptr};
  Vfs m_Vfs[2];
};

extern VfsCluster vfsCluster;
