// Module data: identity, checksums, dates, chain reading, searching, appending, overwriting.
#include <gtest/gtest.h>

#include "DrvModule/moddata.h"
#include "fakes.h"

using namespace modtest;

namespace {

// Tests CModuleData against a fake EEPROM. An image is a 44-byte identity followed by blocks, each
// with an 8-byte header holding type and length, and closed by a marker of type 0xFFFF.
// ImageBuilder makes the image, Put loads it into the device, Read copies the chain into the
// shared buffer, and Find searches that buffer only. Tests that write therefore read again before
// they search, so that they check what reached the device.
constexpr long kType = 2;  // 8192 bytes
constexpr long kAddr = 192;

class ModuleDataTest : public ::testing::Test {
 protected:
  void SetUp() override { ee.SetBus(&bus); }
  FakeEEProm::Dev& Put(const ImageBuilder& b) { return ee.Load(&bus, kAddr, kType, b.bytes); }
  // Fills the shared buffer that Find searches; earlier contents stay in it unless ReadModuleData
  // clears or ends them.
  int32_t Read() { return md.ReadModuleData(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr); }
  // Returns the block's offset from the start of the buffer, or a negative value on a miss, and
  // checks on each call that the returned pointer agrees with it.
  int32_t Find(int32_t type, int32_t start = 0) {
    // A stale pointer left from before must not survive a miss.
    auto* f = reinterpret_cast<MODULEDATA_BLOCK_UNION*>(buf.data());
    int32_t r = md.ParseModuleData(type, buf.data(), int32_t(buf.size()), start, &f);
    EXPECT_EQ(r < 0, f == nullptr);
    if (f) {
      EXPECT_EQ(reinterpret_cast<uint8_t*>(f), buf.data() + r);
    }
    return r;
  }
  // Builds a block with type at offset 0 and total length, header included, at offset 2. Bytes 4
  // to 7 stay zero, so the checksum is not yet valid and the writing code has to complete it.
  std::vector<uint8_t> Blk(uint16_t type, std::vector<uint8_t> payload) {
    std::vector<uint8_t> b(8);
    moddata::Put16(&b[0], type);
    moddata::Put16(&b[2], uint16_t(payload.size() + 8));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
  MODULEDATA_BLOCK_UNION* U(std::vector<uint8_t>& v) { return reinterpret_cast<MODULEDATA_BLOCK_UNION*>(v.data()); }

  FakeBus bus{BUS_I2C};
  FakeEEProm ee;
  CModuleData md;
  std::vector<uint8_t> buf = std::vector<uint8_t>(32768);
};

TEST_F(ModuleDataTest, ChecksumAndDates) {
  const uint8_t b[] = {0x01, 0x00, 0xFF, 0xFF};
  // The sum runs over little-endian 16-bit words: 0x0001 + 0xFFFF = 0x10000, which is 0 in 16
  // bits.
  EXPECT_EQ(md.CalculateChecksum(b, 4), 0x0000);
  EXPECT_EQ(md.CalculateChecksum(b, 0), 0x0000);
  EXPECT_EQ(md.CalculateChecksum(b, 2), 0x0001);
  // Years count from 1980: 23 << 9 is 0x2E00, 7 << 5 is 0xE0 and 15 is 0x0F, together 0x2EEF.
  EXPECT_EQ(CModuleData::Date2Bin(2003, 7, 15), 0x2EEF);
  int32_t y, m, d;
  CModuleData::Bin2Date(0x2EEF, &y, &m, &d);
  EXPECT_EQ(y, 2003);
  EXPECT_EQ(m, 7);
  EXPECT_EQ(d, 15);
  CModuleData::Bin2Date(0x8000 | 0x2EEF, &y, &m, &d);  // bit 15 ignored
  EXPECT_EQ(y, 2003);
  // Fields too large for their bits wrap instead of spilling into the neighbour: year offset 69
  // becomes 5, month 19 becomes 3 and day 41 becomes 9.
  EXPECT_EQ(CModuleData::Date2Bin(1980 + 64 + 5, 16 + 3, 32 + 9), (5 << 9) | (3 << 5) | 9);
}

TEST_F(ModuleDataTest, IdentityVersionLengthAndChecksum) {
  struct Case {
    uint16_t version;
    int lengthField;
    bool corrupt;
    int32_t expect;
  } cases[] = {
      {1, 44, false, 0x70000}, {100, 44, false, 0x70000}, {2, 44, false, 0},    {99, 44, false, 0},
      {2, 44, true, 0x70000},  {2, 46, false, 0x70000},   {2, 42, false, 0x70000},
  };
  for (const Case& c : cases) {
    ImageBuilder b(72048339, 7, 8192, c.version);
    moddata::Put16(&b.bytes[2], uint16_t(c.lengthField));
    // Sealed again after the length was patched, so that a wrong length is refused for itself and
    // not for a stale checksum. The corruption comes after sealing for the opposite reason.
    b.SealIdent();
    if (c.corrupt) b.bytes[20] ^= 1;
    Put(b);
    MODULEDATA_IDENT_TYPE id;
    EXPECT_EQ(md.ReadIdentBlock(&ee, kType, &id, kAddr), c.expect) << c.version << "/" << c.lengthField;
  }
  MODULEDATA_IDENT_TYPE id;
  // No device answers at address 99; the bus error comes through unchanged instead of becoming
  // 0x70000.
  EXPECT_EQ(md.ReadIdentBlock(&ee, kType, &id, 99), FakeEEProm::kErrNoAnswer);
}

TEST_F(ModuleDataTest, EmptyChainAndSearches) {
  ImageBuilder b;
  b.End();
  Put(b);
  ASSERT_EQ(Read(), 0);
  EXPECT_EQ(Find(18000), -1);
  // With no blocks the marker directly follows the identity.
  EXPECT_EQ(Find(0xFFFF), 44);
  EXPECT_EQ(Find(2), 0);  // the identity's version word is compared too
  // A start beyond the 32768-byte buffer is a miss, not a read past its end.
  EXPECT_EQ(Find(18000, 40000), -1);
}

TEST_F(ModuleDataTest, ReadsChainAndCollectsBlocksOfOneType) {
  ImageBuilder b;
  // Lengths include the 8-byte header, so the blocks start at 44, 68 and 86 and the marker lies at
  // 110.
  size_t a = b.Block(18000, Payload().pad(16).b);
  size_t c = b.Block(17002, Payload().pad(10).b);
  size_t d = b.Block(18000, Payload().pad(16).b);
  b.End();
  Put(b);
  ASSERT_EQ(Read(), 0);
  EXPECT_EQ(Find(18000), int32_t(a));
  // Starting exactly behind the first block finds the next one of the same type; this is how a
  // caller collects them all.
  EXPECT_EQ(Find(18000, int32_t(a) + 24), int32_t(d));
  EXPECT_EQ(Find(17002), int32_t(c));
  EXPECT_EQ(Find(18000, int32_t(d) + 24), -1);
  EXPECT_EQ(Find(0xFFFF), int32_t(d) + 24);
  EXPECT_EQ(std::memcmp(buf.data(), b.bytes.data(), b.bytes.size()), 0);
}

TEST_F(ModuleDataTest, ChainErrors) {
  {  // length 0 before the end marker
    ImageBuilder b;
    b.Block(18000, Payload().pad(8).b);
    // Type 10000 with length 0: a walk that added this length would never move on.
    b.bytes.insert(b.bytes.end(), {0x10, 0x27, 0, 0, 0, 0, 0, 0});
    Put(b);
    EXPECT_EQ(Read(), 0x70002);
    EXPECT_EQ(Find(18000), 44);  // the block before stays usable
    EXPECT_EQ(Find(10000), -1);  // the bad one is gone from the mirror
  }
  {  // longer than the rest of the buffer
    ImageBuilder b;
    b.Block(18000, Payload().pad(8).b);
    // The length field is 0xFFF0, or 65520 bytes, far more than the 128-byte buffer below can
    // take.
    b.bytes.insert(b.bytes.end(), {0x10, 0x27, 0xF0, 0xFF, 0, 0, 0, 0});
    Put(b);
    std::vector<uint8_t> small(128);
    EXPECT_EQ(md.ReadModuleData(&ee, kType, small.data(), uint32_t(small.size()), kAddr), 0x70001);
  }
  {  // bad checksum of the second block
    ImageBuilder b;
    b.Block(18000, Payload().pad(8).b);
    size_t at = b.Block(17002, Payload().pad(10).b);
    b.End();
    // Changes a payload byte after the block was built, so its stored checksum no longer fits. The
    // block before it must remain findable.
    b.bytes[at + 9] ^= 0x40;
    Put(b);
    EXPECT_EQ(Read(), 0x70000);
    EXPECT_EQ(Find(18000), 44);
    EXPECT_EQ(Find(17002), -1);
  }
  {  // odd length: refused rather than summed with a byte from behind the block
    ImageBuilder b;
    b.Block(18000, Payload().pad(9).b);
    b.End();
    Put(b);
    EXPECT_EQ(Read(), 0x70000);
    EXPECT_EQ(Find(18000), -1);
  }
}

TEST_F(ModuleDataTest, StopsAtTheAreaSize) {
  // The area of 60 bytes ends exactly behind the first 16-byte block. Reaching that end without a
  // marker counts as success.
  ImageBuilder b(1, 0, 44 + 16);
  b.Block(18000, Payload().pad(8).b);
  b.Block(17002, Payload().pad(8).b);  // beyond the area
  b.End();
  Put(b);
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(Find(18000), 44);
  EXPECT_EQ(Find(17002), -1);
}

TEST_F(ModuleDataTest, SearchNeverReachesAnotherModulesLeftovers) {
  // A long module is read first, then a short one whose chain ends at its area.
  ImageBuilder longer;
  for (int i = 0; i < 6; i++) longer.Block(18000, Payload().pad(16).b);
  longer.End();
  ee.Load(&bus, 64, kType, longer.bytes);
  ASSERT_EQ(md.ReadModuleData(&ee, kType, buf.data(), uint32_t(buf.size()), 64), 0);
  ASSERT_EQ(Find(18000, 44 + 24), 68);

  // The area ends at 68, where the longer module's second block lay in the same buffer. The read
  // must keep that old block from being found, even by a search that starts right on it.
  ImageBuilder shorter(1, 0, 44 + 24);
  shorter.Block(17002, Payload().pad(16).b);
  Put(shorter);
  ASSERT_EQ(Read(), 0);
  EXPECT_EQ(Find(17002), 44);
  EXPECT_EQ(Find(18000), -1);
  EXPECT_EQ(Find(18000, 68), -1);
}

TEST_F(ModuleDataTest, AppendWritesBehindTheLastBlock) {
  ImageBuilder b;
  b.Block(18095, Payload().u16(2048).u16(0x2EEF).b);  // 12 bytes
  b.End();
  auto& dev = Put(b);
  auto blk = Blk(18031, Payload().u32(0x0A000001).b);
  ASSERT_EQ(md.AppendBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(blk)), 0);
  // The block lands at 44 + 12 = 56, over the old marker. Since the device bytes equal blk and
  // also sum to 0, the checksum was filled into the caller's block itself.
  EXPECT_EQ(std::vector<uint8_t>(dev.mem.begin() + 56, dev.mem.begin() + 68), blk);
  EXPECT_EQ(md.CalculateChecksum(&dev.mem[56], 12), 0);
  EXPECT_EQ(dev.mem[68], 0xFF);
  EXPECT_EQ(dev.mem[69], 0xFF);
  EXPECT_EQ(dev.mem[70], 0x00);
  EXPECT_EQ(dev.mem[71], 0x00);
  ASSERT_EQ(Read(), 0);
  EXPECT_EQ(Find(18031), 56);
}

TEST_F(ModuleDataTest, AppendWithoutRoomIsAnError) {
  {  // the block and the new marker would pass the area
    // The append needs 44 + 12 + 12 + 4 = 72 bytes, the last four for the new marker; this area
    // has 71.
    ImageBuilder b(1, 0, 44 + 12 + 12 + 4 - 1);
    b.Block(18095, Payload().pad(4).b);
    b.End();
    auto& dev = Put(b);
    auto before = dev.mem;
    auto blk = Blk(18031, Payload().u32(1).b);
    EXPECT_EQ(md.AppendBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(blk)), 0x70003);
    // Comparing the whole memory shows that the refusal came before any byte was changed.
    EXPECT_EQ(dev.mem, before);
  }
  {  // exactly enough room
    ImageBuilder b(1, 0, 44 + 12 + 12 + 4);
    b.Block(18095, Payload().pad(4).b);
    b.End();
    Put(b);
    auto blk = Blk(18031, Payload().u32(1).b);
    EXPECT_EQ(md.AppendBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(blk)), 0);
  }
  {  // a chain without an end marker
    ImageBuilder b(1, 0, 44 + 12);
    b.Block(18095, Payload().pad(4).b);
    auto& dev = Put(b);
    auto before = dev.mem;
    auto blk = Blk(18031, Payload().u32(1).b);
    EXPECT_EQ(md.AppendBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(blk)), 0x70003);
    EXPECT_EQ(dev.mem, before);
  }
  {  // the device's end
    // The area claims 1 MB, so only the device's 8192 bytes set the limit. The stored block ends
    // at 8180, and 12 + 4 more bytes would reach 8196.
    ImageBuilder b(1, 0, 0x100000);
    b.Block(18095, Payload().pad(8192 - 44 - 8 - 4 - 8).b);
    b.End();
    Put(b);
    auto blk = Blk(18031, Payload().u32(1).b);
    EXPECT_EQ(md.AppendBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(blk)), 0x70003);
  }
}

TEST_F(ModuleDataTest, MalformedBlocksAreNotWritten) {
  ImageBuilder b;
  b.End();
  auto& dev = Put(b);
  auto odd = Blk(18031, Payload().pad(5).b);
  EXPECT_EQ(md.AppendOrOverwriteBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(odd)), 0x70004);
  auto end = Blk(0xFFFF, Payload().pad(4).b);
  EXPECT_EQ(md.AppendBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(end)), 0x70004);
  // Length 4 is shorter than the 8-byte header.
  std::vector<uint8_t> shortBlk = {0x10, 0x27, 4, 0, 0, 0, 0, 0};
  EXPECT_EQ(md.AppendBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(shortBlk)), 0x70004);
  EXPECT_EQ(dev.writes, 0);
}

TEST_F(ModuleDataTest, OverwriteKeepsTheChain) {
  ImageBuilder b;
  b.Block(18095, Payload().u16(2048).u16(0x2EEF).b);
  b.Block(18031, Payload().u32(7).b);
  b.End();
  auto& dev = Put(b);
  auto blk = Blk(18095, Payload().u16(2100).u16(0x2EF0).b);
  ASSERT_EQ(md.AppendOrOverwriteBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(blk)), 0);
  // The payload of the first block starts at 44 + 8 = 52.
  EXPECT_EQ(moddata::Get16(&dev.mem[52]), 2100);
  EXPECT_EQ(moddata::Get16(&dev.mem[68]), 0xFFFF);  // the marker stays where it was
  ASSERT_EQ(Read(), 0);
  EXPECT_EQ(Find(18031), 56);

  // Another length for a stored type is refused and writes nothing.
  int writes = dev.writes;
  // This block has 16 bytes where 12 are stored; written in place it would run into the block at
  // 56.
  auto longer = Blk(18095, Payload().pad(8).b);
  EXPECT_EQ(md.AppendOrOverwriteBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(longer)), 0x70004);
  EXPECT_EQ(dev.writes, writes);

  // A type not yet stored is appended.
  auto fresh = Blk(18035, Payload().u16(1).u16(0).b);
  ASSERT_EQ(md.AppendOrOverwriteBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(fresh)), 0);
  ASSERT_EQ(Read(), 0);
  EXPECT_EQ(Find(18035), 68);
  // The new 12-byte block took the marker's place at 68 and moved the marker to 80.
  EXPECT_EQ(Find(0xFFFF), 80);
}

TEST_F(ModuleDataTest, WriteFailureIsReported) {
  ImageBuilder b;
  b.End();
  auto& dev = Put(b);
  dev.failWrites = true;
  auto blk = Blk(18031, Payload().u32(1).b);
  // The device's write error is passed on, distinct from the 0x7000x codes for bad data or missing
  // room.
  EXPECT_EQ(md.AppendOrOverwriteBlock(&ee, kType, buf.data(), uint32_t(buf.size()), kAddr, U(blk)), 0x430005);
}

}  // namespace
