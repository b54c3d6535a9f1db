// The virtual file system: image format, directory rules, results, the built-in volume.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "WebServer/vfs.h"
#include "support/sim.h"
#include "support/waitfor.h"

namespace {

using L = VfsLayout;

// A writable volume over its own small image.
struct Volume {
  explicit Volume(uint32_t capacity) : image(L::kDataPos + capacity, 0xA5) {
    vfs.m_pImage = image.data();
    vfs.m_nSize = uint32_t(image.size());
    vfs.m_nCapacity = capacity;
    vfs.format();
    vfs.setBusy(false);
  }
  std::vector<unsigned char> image;
  Vfs vfs;
};

std::string contents(Vfs& v, const char* name) {
  int i = v.name2index(name);
  if (i < 0) return "<missing>";
  std::string s(v.getFileInfo(i)->getSize(), '\0');
  EXPECT_EQ(v.read(i, 0, s.data(), int(s.size())), int(s.size()));
  return s;
}

void expectSound(Vfs& v) {
  EXPECT_TRUE(Vfs::directorySound(v.getImage(), v.getCapacity()));
  EXPECT_FALSE(VfsData::checkSumNOK(v.getImage()));
  for (uint32_t i = 0; i < L::kEntries; ++i) {
    FileInfo* e = reinterpret_cast<FileInfo*>(v.getImage() + i * L::kEntrySize);
    if (e->isUsed()) continue;
    EXPECT_EQ(e->getSize(), 0u) << i;
    EXPECT_EQ(e->getOffset(), L::kFreeOffset) << i;
    for (char c : e->m_acName) EXPECT_EQ(c, 0) << i;
  }
}

std::string nameOf(int i) { return "file" + std::to_string(i) + ".txt"; }

TEST(VfsImage, ChecksumIsTheSumOfTheDirectoryWords) {
  std::vector<unsigned char> img(L::kDataPos, 0);
  img[0] = 0x12;
  img[1] = 0x34;
  img[8190] = 0xFF;
  img[8191] = 0xFF;
  EXPECT_EQ(VfsData::buildCheckSum(img.data()), uint16_t(0x1234 + 0xFFFF));
  EXPECT_TRUE(VfsData::checkSumNOK(img.data()));
  VfsData::writeCheckSum(img.data());
  EXPECT_EQ(img[8192], 0x12);
  EXPECT_EQ(img[8193], 0x33);
  EXPECT_FALSE(VfsData::checkSumNOK(img.data()));
}

TEST(VfsImage, FormatWritesTheFreePatternBigEndian) {
  Volume v(1000);
  for (uint32_t i = 0; i < L::kEntries; ++i) {
    const unsigned char* e = v.image.data() + i * 64;
    EXPECT_EQ(std::memcmp(e + 4, "UUUU", 4), 0);
  }
  EXPECT_EQ(v.image[L::kBusyPos], 0);
  ASSERT_EQ(v.vfs.add("a", "xyz", 3), VFS_OK);
  ASSERT_EQ(v.vfs.add("b", "12", 2), VFS_OK);
  const unsigned char* e1 = v.image.data() + 64;
  EXPECT_EQ(std::memcmp(e1, "\0\0\0\x02\0\0\0\x03", 8), 0);   // size 2 at offset 3
  EXPECT_STREQ(reinterpret_cast<const char*>(e1 + 8), "b");
  EXPECT_EQ(std::memcmp(v.image.data() + L::kDataPos, "xyz12", 5), 0);
  expectSound(v.vfs);
}

TEST(VfsAdd, ResultsAndLimits) {
  Volume v(300);
  ASSERT_EQ(v.vfs.add("one", "abc", 3), VFS_OK);
  std::vector<unsigned char> before = v.image;
  uint32_t gen = v.vfs.getGeneration();
  EXPECT_EQ(v.vfs.add("one", "zz", 2), VFS_EXISTS);
  EXPECT_EQ(v.image, before);   // unchanged, though the generation moved
  EXPECT_GT(v.vfs.getGeneration(), gen);

  std::string big(297, 'q');
  EXPECT_EQ(v.vfs.add("big", big.data(), 298), VFS_NO_ROOM);   // one byte more than free
  EXPECT_EQ(v.vfs.add("big", big.data(), 297), VFS_OK);        // exactly fills the volume
  EXPECT_EQ(v.vfs.getUsedSize(), 300u);
  EXPECT_EQ(v.vfs.add("empty", nullptr, 0), VFS_OK);
  EXPECT_EQ(v.vfs.add("neg", "a", -1), VFS_NO_ROOM);
  expectSound(v.vfs);
}

TEST(VfsAdd, NamesThatDoNotFitAreRefused) {
  Volume v(100);
  struct Case {
    std::string name;
    int result;
  } cases[] = {
      {"", VFS_BAD_NAME},
      {std::string(55, 'n'), VFS_OK},
      {std::string(56, 'm'), VFS_BAD_NAME},
      {std::string(200, 'm'), VFS_BAD_NAME},
      {"tab\there", VFS_BAD_NAME},
      {"cr\r", VFS_BAD_NAME},
      {"del\x7f", VFS_BAD_NAME},
      {"<b>&amp;.html", VFS_OK},
  };
  for (auto& c : cases) EXPECT_EQ(v.vfs.add(c.name.c_str(), "x", 1), c.result) << c.name;
  EXPECT_EQ(v.vfs.name2index(std::string(55, 'n').c_str()), 0);
  expectSound(v.vfs);
}

TEST(VfsAdd, TheDirectoryHolds128Files) {
  Volume v(1000);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(v.vfs.add(nameOf(i).c_str(), "z", 1), VFS_OK) << i;
  EXPECT_EQ(v.vfs.add("one-more", "z", 1), VFS_DIR_FULL);
  expectSound(v.vfs);
}

TEST(VfsAppend, OnlyTheLastFileGrowsAndNoRoomDeletesIt) {
  Volume v(20);
  ASSERT_EQ(v.vfs.add("a", "11", 2), VFS_OK);
  ASSERT_EQ(v.vfs.add("b", "22", 2), VFS_OK);
  EXPECT_EQ(v.vfs.append("a", "x", 1), VFS_NOT_LAST);
  EXPECT_EQ(v.vfs.append("nope", "x", 1), VFS_NOT_FOUND);
  EXPECT_EQ(v.vfs.append("b", "345", 3), VFS_OK);
  EXPECT_EQ(contents(v.vfs, "b"), "22345");
  EXPECT_EQ(v.vfs.append("b", "0123456789abcdef", 14), VFS_NO_ROOM);   // 2 + 5 + 14 > 20
  EXPECT_EQ(v.vfs.name2index("b"), -1);
  EXPECT_EQ(contents(v.vfs, "a"), "11");
  EXPECT_EQ(v.vfs.getUsedSize(), 2u);
  expectSound(v.vfs);
}

TEST(VfsDelete, FirstOfThreeMovesTheOthersDown) {
  Volume v(100);
  ASSERT_EQ(v.vfs.add("a", "AAAA", 4), VFS_OK);
  ASSERT_EQ(v.vfs.add("b", "BB", 2), VFS_OK);
  ASSERT_EQ(v.vfs.add("c", "CCC", 3), VFS_OK);
  EXPECT_EQ(v.vfs.delFile(0), 0);
  ASSERT_NE(v.vfs.getFileInfo(0), nullptr);
  EXPECT_STREQ(v.vfs.getFileInfo(0)->getName(), "b");
  EXPECT_EQ(v.vfs.getFileInfo(0)->getOffset(), 0u);
  EXPECT_EQ(v.vfs.getFileInfo(1)->getOffset(), 2u);
  EXPECT_EQ(v.vfs.getFileInfo(2), nullptr);
  EXPECT_EQ(contents(v.vfs, "b"), "BB");
  EXPECT_EQ(contents(v.vfs, "c"), "CCC");
  EXPECT_EQ(v.vfs.delFile(2), 1);     // free entry
  EXPECT_EQ(v.vfs.delFile(128), 1);   // beyond the directory
  EXPECT_EQ(v.vfs.delFile(-1), 1);
  EXPECT_EQ(v.vfs.delFile("nope"), 1);
  EXPECT_EQ(v.vfs.delFile("c"), 0);
  EXPECT_EQ(contents(v.vfs, "b"), "BB");
  expectSound(v.vfs);
}

TEST(VfsDelete, FromAFullDirectoryKeepsTheOther127) {
  Volume v(128 * 3);
  for (int i = 0; i < 128; ++i) {
    std::string d = std::to_string(i % 10) + std::to_string(i / 10 % 10) + std::to_string(i / 100);
    ASSERT_EQ(v.vfs.add(nameOf(i).c_str(), d.data(), 3), VFS_OK);
  }
  for (int k : {127, 40, 0}) {
    SCOPED_TRACE(k);
    ASSERT_EQ(v.vfs.delFile(v.vfs.name2index(nameOf(k).c_str())), 0);
  }
  EXPECT_EQ(v.vfs.getFileInfo(125), nullptr);
  ASSERT_NE(v.vfs.getFileInfo(124), nullptr);
  for (int i = 0; i < 128; ++i) {
    if (i == 127 || i == 40 || i == 0) {
      EXPECT_EQ(v.vfs.name2index(nameOf(i).c_str()), -1);
      continue;
    }
    std::string d = std::to_string(i % 10) + std::to_string(i / 10 % 10) + std::to_string(i / 100);
    EXPECT_EQ(contents(v.vfs, nameOf(i).c_str()), d) << i;
  }
  expectSound(v.vfs);
}

TEST(VfsDelete, TheFormatIndexEmptiesTheVolume) {
  Volume v(100);
  ASSERT_EQ(v.vfs.add("a", "A", 1), VFS_OK);
  v.vfs.setBusy(true);
  EXPECT_EQ(v.vfs.delFile(L::kFormatIndex), 0);
  EXPECT_EQ(v.vfs.getFileInfo(0), nullptr);
  EXPECT_FALSE(v.vfs.isBusy());
  expectSound(v.vfs);
}

// The format of a user that marked the volume busy leaves the mark to that user's release.
TEST(VfsDelete, FormatLeavesTheBusyMarkAsItWas) {
  Volume v(100);
  for (const bool busy : {true, false}) {
    ASSERT_EQ(v.vfs.add("a", "A", 1), VFS_OK);
    v.vfs.setBusy(busy);
    v.vfs.format();
    EXPECT_EQ(v.vfs.getFileInfo(0), nullptr);
    EXPECT_EQ(v.vfs.isBusy(), busy);
    expectSound(v.vfs);
  }
}

// addable answers what add would, changing nothing.
TEST(VfsAdd, AddableAnswersAsAddWouldAndChangesNothing) {
  Volume v(10);
  ASSERT_EQ(v.vfs.add("a", "12345", 5), VFS_OK);
  const uint32_t gen = v.vfs.getGeneration();
  const std::vector<unsigned char> before = v.image;
  struct Case {
    const char* name;
    int length;
    int result;
  } cases[] = {{"b", 5, VFS_OK}, {"b", 6, VFS_NO_ROOM}, {"a", 1, VFS_EXISTS}, {"", 1, VFS_BAD_NAME},
               {"b", -1, VFS_NO_ROOM}};
  for (const Case& c : cases) EXPECT_EQ(v.vfs.addable(c.name, c.length), c.result) << c.name << " " << c.length;
  EXPECT_EQ(v.vfs.getGeneration(), gen);
  EXPECT_EQ(v.image, before);
  Volume full(200);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(full.vfs.add(nameOf(i).c_str(), "d", 1), VFS_OK);
  EXPECT_EQ(full.vfs.addable("one more", 1), VFS_DIR_FULL);
  EXPECT_EQ(full.vfs.add("one more", "d", 1), VFS_DIR_FULL);
}

TEST(VfsHandle, AnOpenHandleReadsItsVersionToTheEnd) {
  Volume v(100);
  ASSERT_EQ(v.vfs.add("a", "hello", 5), VFS_OK);
  VfsFileHandle* h = v.vfs.getVfsFileHandle("a");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->getSize(), 5);
  char buf[8];
  EXPECT_EQ(h->read(buf, 3), 3);
  EXPECT_EQ(v.vfs.openHandles(), 1);
  // Replaced while it is read, as the TV picture is: the reader still gets the old file whole.
  ASSERT_EQ(v.vfs.delFile("a"), VFS_OK);
  ASSERT_EQ(v.vfs.add("a", "HEL", 3), VFS_OK);
  ASSERT_EQ(v.vfs.append("a", "LOWORLD", 7), VFS_OK);
  EXPECT_TRUE(h->isKept());
  EXPECT_EQ(h->getSize(), 5);
  EXPECT_EQ(h->read(buf + 3, 8), 2);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
  EXPECT_EQ(h->read(buf, 8), 0);   // at the end
  EXPECT_EQ(std::memcmp(h->getBuffer(), "hello", 5), 0);
  // A handle opened now reads the new file.
  VfsFileHandle* n = v.vfs.getVfsFileHandle("a");
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(n->isKept());
  EXPECT_EQ(n->getSize(), 10);
  EXPECT_EQ(n->read(buf, 8), 8);
  EXPECT_EQ(std::memcmp(buf, "HELLOWOR", 8), 0);
  delete h;
  delete n;
  EXPECT_EQ(v.vfs.openHandles(), 0);
  EXPECT_EQ(v.vfs.getVfsFileHandle("c"), nullptr);
  // A handle made by hand is no lookup's: it fails once the volume changes.
  VfsFileHandle bad(&v.vfs, -1, v.vfs.getGeneration());
  EXPECT_EQ(bad.read(buf, 1), -1);
  VfsFileHandle bare(&v.vfs, 0, v.vfs.getGeneration());
  EXPECT_EQ(bare.read(buf, 1), 1);
  ASSERT_EQ(v.vfs.add("b", "x", 1), VFS_OK);
  EXPECT_EQ(bare.read(buf, 1), -1);
  EXPECT_EQ(bare.getSize(), -1);
}

// Handles of one file share one copy; a deleted or moved file is kept as it was; the copies go
// with their handles, and the volume's own limits are untouched by them.
TEST(VfsHandle, CopiesAreSharedAndFollowTheirFiles) {
  Volume v(64);
  ASSERT_EQ(v.vfs.add("a", "aaaa", 4), VFS_OK);
  ASSERT_EQ(v.vfs.add("b", "bbbbbb", 6), VFS_OK);
  VfsFileHandle* b1 = v.vfs.getVfsFileHandle("b");
  VfsFileHandle* b2 = v.vfs.getVfsFileHandle("b");
  VfsFileHandle* a = v.vfs.getVfsFileHandle("a");
  ASSERT_TRUE(b1 && b2 && a);
  ASSERT_EQ(v.vfs.delFile(0), 0);   // "b" moves down over "a"
  EXPECT_EQ(b1->getBuffer(), b2->getBuffer());
  ASSERT_EQ(v.vfs.add("c", std::string(58, 'c').data(), 58), VFS_OK);   // the capacity is whole
  EXPECT_EQ(v.vfs.add("d", "d", 1), VFS_NO_ROOM);
  char buf[8] = {};
  EXPECT_EQ(a->read(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "aaaa");
  EXPECT_EQ(b2->read(buf, 8), 6);
  EXPECT_EQ(std::string(buf, 6), "bbbbbb");
  // A second change copies nothing again: the handles read what they began with.
  ASSERT_EQ(v.vfs.delFile(L::kFormatIndex), 0);
  EXPECT_EQ(b1->read(buf, 8), 6);
  EXPECT_EQ(std::string(buf, 6), "bbbbbb");
  delete b1;
  delete a;
  EXPECT_EQ(v.vfs.openHandles(), 1);
  delete b2;
  EXPECT_EQ(v.vfs.openHandles(), 0);
}

TEST(VfsLoad, PiecesThenPopulateOffsetsRebuildOffsetsAndChecksum) {
  Volume src(200);
  ASSERT_EQ(src.vfs.add("one", "1111", 4), VFS_OK);
  ASSERT_EQ(src.vfs.add("two", "22", 2), VFS_OK);
  ASSERT_EQ(src.vfs.add("three", "333", 3), VFS_OK);
  std::vector<unsigned char> img(src.image.begin(), src.image.begin() + src.vfs.getSerializedSize());
  img[64 + 7] = 99;   // a wrong offset and a wrong checksum
  img[8192] ^= 0x55;

  Volume dst(200);
  const char* p = reinterpret_cast<const char*>(img.data());
  int n = int(img.size());
  for (int at = 0; at < n; at += 1000)
    ASSERT_EQ(dst.vfs.deSerializePartially(p + at, at, std::min(1000, n - at)), 0);
  EXPECT_EQ(dst.vfs.deSerializePartially(p, int(dst.image.size()) - 1, 2), 1);
  EXPECT_EQ(dst.vfs.deSerializePartially(p, -1, 2), 1);
  dst.vfs.populateOffsets();
  expectSound(dst.vfs);
  EXPECT_EQ(dst.vfs.getFileInfo(1)->getOffset(), 4u);
  EXPECT_EQ(contents(dst.vfs, "three"), "333");
  EXPECT_EQ(dst.vfs.getSerializedSize(), L::kDataPos + 9);
}

TEST(VfsLoad, AnImageBeyondTheVolumeIsFormattedNotTrusted) {
  Volume v(100);
  ASSERT_EQ(v.vfs.add("a", "A", 1), VFS_OK);
  std::vector<unsigned char> img(v.image.begin(), v.image.begin() + v.vfs.getSerializedSize());

  auto loadWith = [&](auto corrupt) {
    std::vector<unsigned char> bad = img;
    corrupt(bad);
    VfsData::writeCheckSum(bad.data());
    EXPECT_EQ(v.vfs.deSerialize(reinterpret_cast<const char*>(bad.data()), int(bad.size())), 0);
    EXPECT_EQ(v.vfs.getFileInfo(0), nullptr);
    expectSound(v.vfs);
  };
  loadWith([](auto& b) { b[0] = 0x7F; });                          // size far beyond
  loadWith([](auto& b) { std::memset(&b[8], 'x', 56); });          // unterminated name
  EXPECT_EQ(v.vfs.deSerialize("x", int(v.image.size()) + 1), 1);
  EXPECT_EQ(v.vfs.deSerialize("x", -5), 1);
}

// The busy mark belongs to whoever holds the volume, not to the image: every busy byte an image
// may carry, over a volume marked and one not, leaves the mark as it was and the files loaded.
TEST(VfsLoad, AnImagesBusyByteLeavesTheVolumesMarkAsItWas) {
  for (const unsigned char stored : {0x00, 0x01, 0x02, 0x80, 0xFF}) {
    for (const bool marked : {false, true}) {
      SCOPED_TRACE("image busy byte " + std::to_string(stored) + ", volume " + (marked ? "marked" : "free"));
      Volume src(100);
      ASSERT_EQ(src.vfs.add("a", "image", 5), VFS_OK);
      std::vector<unsigned char> img(src.image.begin(), src.image.begin() + src.vfs.getSerializedSize());
      img[L::kBusyPos] = stored;
      Volume v(100);
      v.vfs.setBusy(marked);
      ASSERT_EQ(v.vfs.deSerialize(reinterpret_cast<const char*>(img.data()), int(img.size())), 0);
      EXPECT_EQ(v.vfs.isBusy(), marked);
      EXPECT_EQ(v.image[L::kBusyPos], marked ? 1 : 0);
      EXPECT_EQ(contents(v.vfs, "a"), "image");
      expectSound(v.vfs);
    }
  }
}

TEST(VfsLoad, ReadsNeverLeaveTheImageWhileALoadIsUnfinished) {
  Volume v(100);
  ASSERT_EQ(v.vfs.add("a", "A", 1), VFS_OK);
  unsigned char e[8] = {0x00, 0x00, 0x10, 0x00, 0x7F, 0, 0, 0};   // 4096 bytes at a huge offset
  ASSERT_EQ(v.vfs.deSerializePartially(reinterpret_cast<char*>(e), 0, 8), 0);
  char buf[16];
  EXPECT_EQ(v.vfs.read(0, 0, buf, 16), -1);
  // A change first brings the directory back to the rules (here: formatted).
  EXPECT_EQ(v.vfs.add("b", "B", 1), VFS_OK);
  expectSound(v.vfs);
}

TEST(VfsModel, RandomChangesKeepEveryRule) {
  Volume v(4000);
  std::vector<std::pair<std::string, std::string>> model;   // in directory order
  std::mt19937 rng(7);
  for (int step = 0; step < 3000; ++step) {
    int op = int(rng() % 4);
    if (op <= 1) {
      std::string name = "f" + std::to_string(rng() % 150);
      std::string data(rng() % 200, char('a' + rng() % 26));
      int r = v.vfs.add(name.c_str(), data.data(), int(data.size()));
      bool exists = false;
      uint32_t used = 0;
      for (auto& m : model) {
        exists |= m.first == name;
        used += uint32_t(m.second.size());
      }
      int want = exists ? VFS_EXISTS : model.size() == 128 ? VFS_DIR_FULL
                 : used + data.size() > 4000              ? VFS_NO_ROOM
                                                          : VFS_OK;
      ASSERT_EQ(r, want) << step;
      if (r == VFS_OK) model.push_back({name, data});
    } else if (op == 2 && !model.empty()) {
      std::string more(rng() % 300, 'z');
      int r = v.vfs.append(model.back().first.c_str(), more.data(), int(more.size()));
      uint32_t used = 0;
      for (auto& m : model) used += uint32_t(m.second.size());
      if (used + more.size() > 4000) {
        ASSERT_EQ(r, VFS_NO_ROOM);
        model.pop_back();
      } else {
        ASSERT_EQ(r, VFS_OK);
        model.back().second += more;
      }
    } else if (!model.empty()) {
      size_t k = rng() % model.size();
      ASSERT_EQ(v.vfs.delFile(int(k)), 0);
      model.erase(model.begin() + long(k));
    }
    if (step % 50 == 0) {
      expectSound(v.vfs);
      for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_STREQ(v.vfs.getFileInfo(int(i))->getName(), model[i].first.c_str());
        ASSERT_EQ(contents(v.vfs, model[i].first.c_str()), model[i].second);
      }
    }
  }
}

// ---- the cluster and the built-in volume ---------------------------------------------------------

TEST(VfsCluster, AfterStartUpTheBuiltInFilesAndAnEmptyRamVolume) {
  vfsCluster.expRamThere(false);
  Vfs* v0 = vfsCluster.getVfs(0);
  Vfs* v1 = vfsCluster.getVfs(1);
  ASSERT_NE(v0, nullptr);
  ASSERT_NE(v1, nullptr);
  EXPECT_TRUE(v0->isReadOnly());
  EXPECT_FALSE(v1->isReadOnly());
  EXPECT_EQ(v1->getImageSize(), 16777216u);
  EXPECT_EQ(v1->getCapacity(), 16769021u);
  EXPECT_EQ(vfsCluster.getFileInfo(1, 0), nullptr);
  expectSound(*v1);

  const char* names[] = {"Servicetool.jar", "index.html", "servicetool.html", "jresetup.html",
                         "tv.html",         "grnball.gif", "gryball.gif",     "vtlogo2.gif"};
  for (int i = 0; i < 8; ++i) {
    FileInfo* e = vfsCluster.getFileInfo(0, i);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_STREQ(e->getName(), names[i]);
  }
  EXPECT_EQ(vfsCluster.getFileInfo(0, 8), nullptr);
  EXPECT_EQ(vfsCluster.getFileInfo(2, 0), nullptr);
  EXPECT_EQ(vfsCluster.getFileInfo(-1, 0), nullptr);

  // The built-in image is sound and fully used.
  EXPECT_TRUE(Vfs::directorySound(v0->getImage(), v0->getCapacity()));
  EXPECT_FALSE(VfsData::checkSumNOK(v0->getImage()));
  EXPECT_EQ(v0->getImage()[L::kBusyPos], 0);
  EXPECT_EQ(v0->getUsedSize(), v0->getCapacity());
  EXPECT_EQ(vfs0DataSize, v0->getCapacity() + L::kDataPos);
  EXPECT_EQ(vfsCluster.getUsedSize(), v0->getCapacity());
  EXPECT_EQ(vfsCluster.getAvailableSize(), 16769021u);
}

TEST(VfsCluster, BuiltInFilesHaveTheirKinds) {
  vfsCluster.expRamThere(false);
  auto whole = [](const char* name) {
    VfsFileHandle* h = vfsCluster.getVfsFileHandle(name);
    EXPECT_NE(h, nullptr) << name;
    if (h == nullptr) return std::string();
    std::string s(size_t(h->getSize()), '\0');
    EXPECT_EQ(h->read(s.data(), int(s.size())), int(s.size()));
    delete h;
    return s;
  };
  for (const char* page : {"index.html", "servicetool.html", "jresetup.html", "tv.html"}) {
    std::string s = whole(page);
    EXPECT_EQ(s.rfind("<!DOCTYPE html>", 0), 0u) << page;
    EXPECT_NE(s.find("</html>"), std::string::npos) << page;
  }
  EXPECT_NE(whole("index.html").find("Veltrona"), std::string::npos);
  EXPECT_NE(whole("index.html").find("servicetool.html"), std::string::npos);
  EXPECT_NE(whole("index.html").find("jresetup.html"), std::string::npos);
  EXPECT_NE(whole("servicetool.html").find("Servicetool.jar"), std::string::npos);
  EXPECT_NE(whole("tv.html").find("tv.bmp"), std::string::npos);
  for (const char* pic : {"grnball.gif", "gryball.gif", "vtlogo2.gif"})
    EXPECT_EQ(whole(pic).rfind("GIF89a", 0), 0u) << pic;
  std::string jar = whole("Servicetool.jar");
  EXPECT_EQ(jar.rfind(std::string("PK\x03\x04", 4), 0), 0u);
  EXPECT_NE(jar.find("META-INF/MANIFEST.MF"), std::string::npos);
}

TEST(VfsCluster, RamFirstThenBuiltInAndTheBuiltInVolumeIsNeverWritten) {
  vfsCluster.expRamThere(false);
  Vfs* v1 = vfsCluster.getVfs(1);
  ASSERT_EQ(v1->add("index.html", "mine", 4), VFS_OK);
  VfsFileHandle* h = vfsCluster.getVfsFileHandle("index.html");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->getSize(), 4);
  delete h;
  EXPECT_EQ(vfsCluster.delFile(0, "index.html"), VFS_READ_ONLY);
  EXPECT_EQ(vfsCluster.delFile(0, 1), 1);
  EXPECT_EQ(vfsCluster.getVfs(0)->add("x", "y", 1), VFS_NO_IMAGE);
  EXPECT_EQ(vfsCluster.delFile(5, 0), 1);
  EXPECT_EQ(vfsCluster.delFile(1, "index.html"), 0);
  EXPECT_STREQ(vfsCluster.getFileInfo(0, 1)->getName(), "index.html");
}

TEST(VfsCluster, Entry127IsListed) {
  vfsCluster.expRamThere(false);
  Vfs* v1 = vfsCluster.getVfs(1);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(v1->add(nameOf(i).c_str(), "d", 1), VFS_OK);
  ASSERT_NE(vfsCluster.getFileInfo(1, 127), nullptr);
  EXPECT_STREQ(vfsCluster.getFileInfo(1, 127)->getName(), nameOf(127).c_str());
  EXPECT_EQ(vfsCluster.getFileInfo(1, 128), nullptr);
}

TEST(VfsCluster, KeptRamIsTrustedOnlyWhenSound) {
  vfsCluster.expRamThere(false);
  Vfs* v1 = vfsCluster.getVfs(1);
  ASSERT_EQ(v1->add("keep.txt", "kept", 4), VFS_OK);
  v1->setBusy(true);
  vfsCluster.expRamThere(true);
  EXPECT_EQ(v1->name2index("keep.txt"), 0);
  EXPECT_FALSE(v1->isBusy());

  v1->getImage()[100] ^= 1;   // checksum no longer matches
  vfsCluster.expRamThere(true);
  EXPECT_EQ(vfsCluster.getFileInfo(1, 0), nullptr);

  ASSERT_EQ(v1->add("keep.txt", "kept", 4), VFS_OK);
  v1->getImage()[0] = 0x01;   // 16 MiB and more, with a matching checksum
  VfsData::writeCheckSum(v1->getImage());
  vfsCluster.expRamThere(true);
  EXPECT_EQ(vfsCluster.getFileInfo(1, 0), nullptr);
  expectSound(*v1);
}

// ---- kills ---------------------------------------------------------------------------------------

class VfsKill : public sim::Sim {};

// A process killed as it leaves a volume's lock (the release is a kernel call, where a pending
// kill is carried out) gets through the release, where a throw out of the guard's destructor
// would end the program, and ends at its next kernel call: the frames around unwind, so the
// file handle it holds is given back, and the unit is back for the next writer.
TEST_F(VfsKill, AKillAtTheLocksReleaseEndsTheProcessAtItsNextCallAndFreesTheLock) {
  constexpr uint32_t kVector = 13;
  Volume v(100);
  ASSERT_EQ(v.vfs.add("f", "held", 4), VFS_OK);
  std::atomic<bool> released{false}, after{false};
  std::atomic<os::Pid> victim{0};
  os::create_process_fn(os::ProcType::Interrupt, "killer", [&] { os::kill_proc(victim); }, 3, kVector);
  const os::Pid p = sim::Spawn([&] {
    victim = os::current_process();
    std::unique_ptr<VfsFileHandle> h(v.vfs.getVfsFileHandle("f"));
    {
      CVfsGuard g(v.vfs);
      os::raise_vector(kVector);   // the killer runs at the release
    }
    released = true;
    os::delay(1);
    after = true;
  }, 20, "victim");
  ASSERT_TRUE(os::join(p, 10'000'000));
  EXPECT_TRUE(released.load());
  EXPECT_FALSE(after.load());
  EXPECT_EQ(v.vfs.openHandles(), 0) << "the killed process kept its file handle";
  bool added = false;
  ASSERT_TRUE(sim::RunInProcess([&] { added = v.vfs.add("a", "x", 1) == VFS_OK; }, 15, "writer", 10'000'000))
      << "the lock was never given back";
  EXPECT_TRUE(added);
  expectSound(v.vfs);
}

// Kills from a host thread (as the program's stop sends) in real time. The volume outlives the
// kernel, so a process a failed check leaves behind never touches a freed one.
class VfsKillRealTime : public ::testing::Test {
 protected:
  void SetUp() override { sim::Boot(false); }
  void TearDown() override { sim::Halt(); }

  // Lets the process `p` do some `rounds` of its work, then kills it from this host thread and
  // waits for its end.
  static void KillWhenBusy(os::Pid p, const std::atomic<int>& rounds, const char* what, int round) {
    ASSERT_TRUE(kztest::WaitFor([&] { return rounds >= 50; }, std::chrono::seconds(60)))
        << "the " << what << " never ran, round " << round;
    os::kill_proc(p);
    ASSERT_TRUE(os::join(p, 60'000'000)) << "the killed " << what << " never ended, round " << round;
  }

  Volume v{1000};
};

// A kill lands wherever the writer is, its lock's release among the places: every kill ends the
// writer, none ends the program.
TEST_F(VfsKillRealTime, KillsOfABusyWriterEndItWhereverTheyLand) {
  for (int i = 0; i < 20; ++i) {
    std::atomic<int> rounds{0};
    const os::Pid p = sim::Spawn([&] {
      for (;;) {
        v.vfs.add("a", "x", 1);
        v.vfs.delFile("a");
        ++rounds;
      }
    }, 20, "writer");
    ASSERT_NO_FATAL_FAILURE(KillWhenBusy(p, rounds, "writer", i));
  }
  bool added = false;
  ASSERT_TRUE(sim::RunInProcess([&] { added = v.vfs.add("b", "y", 1) == VFS_OK; }, 15, "last", 60'000'000))
      << "the lock was never given back";
  EXPECT_TRUE(added);
}

// A kill that lands in a reader's lock release (a destructor, which must not throw) ends the
// reader at its next kernel call, so the frames around it unwind: every killed reader gives its
// file handle back.
TEST_F(VfsKillRealTime, KillsOfABusyReaderGiveItsHandleBack) {
  ASSERT_EQ(v.vfs.add("a", "abcdef", 6), VFS_OK);
  for (int i = 0; i < 40; ++i) {
    std::atomic<int> rounds{0};
    const os::Pid p = sim::Spawn([&] {
      std::unique_ptr<VfsFileHandle> h(v.vfs.getVfsFileHandle("a"));
      char b[2];
      for (;;) {
        if (h->read(b, 2) == 0) h.reset(v.vfs.getVfsFileHandle("a"));
        ++rounds;
      }
    }, 20, "reader");
    ASSERT_NO_FATAL_FAILURE(KillWhenBusy(p, rounds, "reader", i));
    ASSERT_EQ(v.vfs.openHandles(), 0) << "a killed reader kept its handle, round " << i;
  }
}

}  // namespace
