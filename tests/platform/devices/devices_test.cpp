#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/eeprom.h"
#include "devices/hi08.h"
#include "devices/recordlog.h"
#include "board/ports.h"
#include "devices/tempsensor.h"
#include "support/sim.h"

namespace {

using sim::Sim;

// Byte-level helpers that play the I2C master.
bool WriteMsg(board::I2cDevice& d, uint8_t addr, std::vector<uint8_t> bytes) {
  if (!d.Start(addr)) return false;
  for (uint8_t b : bytes)
    if (!d.Send(b)) return false;
  d.Stop();
  return true;
}

std::vector<uint8_t> ReadMsg(board::I2cDevice& d, uint8_t addr, int n) {
  std::vector<uint8_t> out;
  if (!d.Start(addr | 1)) return out;
  for (int i = 0; i < n; ++i) out.push_back(d.Recv());
  d.Stop();
  return out;
}

TEST_F(Sim, I2cEepromPageRollsOverAndTheCycleMutesThePart) {
  devices::I2cEeprom e(0, 0xA0);  // 4-byte pages
  int commits = 0;
  e.OnCommit = [&] { ++commits; };
  EXPECT_TRUE(WriteMsg(e, 0xA0, {0x0A, 1, 2, 3, 4, 5}));
  // A cycle only marks the part; the firmware's commit keeps it, once.
  EXPECT_EQ(commits, 0);
  EXPECT_TRUE(e.Changed());
  EXPECT_TRUE(e.Commit());
  EXPECT_FALSE(e.Commit());
  EXPECT_EQ(commits, 1);
  // Offset 2 of page 8..11: 1 2 at 10, 11, then 3 4 5 wrap to 8, 9, 10.
  EXPECT_EQ(e.Bytes()[8], 3);
  EXPECT_EQ(e.Bytes()[9], 4);
  EXPECT_EQ(e.Bytes()[10], 5);
  EXPECT_EQ(e.Bytes()[11], 2);
  EXPECT_EQ(e.Bytes()[12], 0xFF);
  EXPECT_TRUE(e.Busy());
  EXPECT_FALSE(e.Start(0xA0));
  os::advance_us(5000);
  EXPECT_FALSE(e.Busy());
  // Setting the address alone writes nothing; reads run on and wrap at the end of the part.
  EXPECT_TRUE(WriteMsg(e, 0xA0, {0xFE}));
  EXPECT_FALSE(e.Commit());
  EXPECT_EQ(commits, 1);
  e.Bytes()[0] = 0x77;
  EXPECT_EQ(ReadMsg(e, 0xA0, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0x77}));
}

TEST_F(Sim, I2cEepromAddressingOfTheKinds) {
  devices::I2cEeprom k2(2, 0x40), k6(6, 0xA2), k4(4, 0x90);
  // Kind 2 takes address bits 8-12 from the slave address; the latch guards the data.
  EXPECT_TRUE(WriteMsg(k2, 0x40 | 0x3E, {0xFF, 0x02}));
  EXPECT_TRUE(k2.WriteEnabled());
  EXPECT_EQ(k2.Commits(), 0u);  // the register write has no cycle
  EXPECT_TRUE(WriteMsg(k2, 0x40 | 0x14, {0x33, 0x99}));  // 0xA33
  EXPECT_EQ(k2.Bytes()[0xA33], 0x99);
  EXPECT_FALSE(WriteMsg(k2, 0x40 | 0x3E, {0xFF, 0x00}));  // in its write cycle
  os::advance_us(8000);
  EXPECT_TRUE(WriteMsg(k2, 0x40 | 0x3E, {0xFF, 0x00}));
  EXPECT_FALSE(k2.WriteEnabled());
  // Kind 6: two address bytes, high first.
  k6.Bytes()[0x1234] = 0x42;
  EXPECT_TRUE(WriteMsg(k6, 0xA2, {0x12, 0x34}));
  EXPECT_EQ(ReadMsg(k6, 0xA2, 1), (std::vector<uint8_t>{0x42}));
  EXPECT_TRUE(WriteMsg(k6, 0xA2, {0xC0, 0x00}));  // beyond 16 KiB folds back
  EXPECT_EQ(ReadMsg(k6, 0xA2, 1), (std::vector<uint8_t>{k6.Bytes()[0]}));
  // Kind 4: memory only behind command 0x17.
  EXPECT_TRUE(WriteMsg(k4, 0x90, {0xAA, 0x05, 0x66}));
  EXPECT_EQ(k4.Bytes()[5], 0xFF);
  EXPECT_EQ(k4.Commits(), 0u);
  EXPECT_TRUE(WriteMsg(k4, 0x90, {0x17, 0x05, 0x66}));
  EXPECT_EQ(k4.Bytes()[5], 0x66);
}

class SpiMaster {
 public:
  explicit SpiMaster(board::SpiDevice& d) : dev(d) {}
  std::vector<uint8_t> Cmd(std::vector<uint8_t> out) {
    std::vector<uint8_t> in;
    dev.Select();
    for (uint8_t b : out) in.push_back(dev.Exchange(b));
    dev.Deselect();
    return in;
  }
  board::SpiDevice& dev;
};

TEST_F(Sim, SpiEepromNeedsWriteEnableAndReportsItsCycle) {
  devices::SpiEeprom e(199);
  SpiMaster m(e);
  m.Cmd({0x02, 0x00, 0x10, 1, 2});
  EXPECT_EQ(e.Bytes()[0x10], 0xFF);  // no latch: ignored
  m.Cmd({0x06});
  EXPECT_EQ(m.Cmd({0x05, 0})[1], 0x02);
  m.Cmd({0x02, 0x00, 0x1E, 1, 2, 3, 4});  // 32-byte page: 3 and 4 wrap to 0x00, 0x01
  EXPECT_EQ(e.Bytes()[0x1E], 1);
  EXPECT_EQ(e.Bytes()[0x1F], 2);
  EXPECT_EQ(e.Bytes()[0x00], 3);
  EXPECT_EQ(e.Bytes()[0x01], 4);
  EXPECT_EQ(m.Cmd({0x05, 0, 0}), (std::vector<uint8_t>{0xFF, 0x01, 0x01}));  // busy, latch gone
  EXPECT_EQ(m.Cmd({0x03, 0x00, 0x1E, 0})[3], 0xFF);  // nothing but status while busy
  os::advance_us(5000);
  EXPECT_EQ(e.Status(), 0);
  EXPECT_EQ(m.Cmd({0x03, 0x00, 0x1E, 0, 0, 0}), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 1, 2, 0xFF}));
  m.Cmd({0x06});
  m.Cmd({0x04});
  EXPECT_EQ(e.Status(), 0);
  EXPECT_EQ(e.Commits(), 1u);
}

// The firmware names a part by its kind and bus address; only that part, and only when it
// changed, is kept.
TEST_F(Sim, EepromCommitKeepsOnlyTheNamedChangedPart) {
  devices::I2cEeprom low(2, 0x40), high(2, 0xC0);
  devices::SpiEeprom spi(199);
  int kept[3] = {};
  low.OnCommit = [&] { ++kept[0]; };
  high.OnCommit = [&] { ++kept[1]; };
  spi.OnCommit = [&] { ++kept[2]; };
  low.Attach();
  high.Attach();
  spi.Attach();
  EXPECT_TRUE(WriteMsg(low, 0x40 | 0x3E, {0xFF, 0x02}));
  EXPECT_TRUE(WriteMsg(low, 0x40 | 0x02, {0x10, 0x99}));   // address 0x110: slave bits fold in
  os::advance_us(8000);
  EXPECT_TRUE(WriteMsg(high, 0xC0 | 0x3E, {0xFF, 0x02}));
  EXPECT_TRUE(WriteMsg(high, 0xC0, {0x10, 0x98}));
  SpiMaster m(spi);
  m.Cmd({0x06});
  m.Cmd({0x02, 0x00, 0x10, 0x97});
  devices::eeprom_commit(5, 0x40);   // no SPI part there
  devices::eeprom_commit(2, 199);    // no I2C part there
  EXPECT_EQ(kept[0] + kept[1] + kept[2], 0);
  devices::eeprom_commit(2, 0x40);
  EXPECT_EQ(kept[0], 1);
  EXPECT_EQ(kept[1], 0);
  devices::eeprom_commit(2, 0x40);   // unchanged since
  EXPECT_EQ(kept[0], 1);
  devices::eeprom_commit(5, 199);
  EXPECT_EQ(kept[2], 1);
  high.Detach();
  devices::eeprom_commit(2, 0xC0);   // a detached part is not the board's
  EXPECT_EQ(kept[1], 0);
  EXPECT_TRUE(high.Commit());
  EXPECT_EQ(kept[1], 1);
}

TEST_F(Sim, TemperatureSensorRegisters) {
  devices::TempSensor t;
  struct Case {
    int32_t tenths;
    uint16_t reg;
  };
  const Case cases[] = {{250, 0x1900}, {-125, 0xF380}, {3, 0x0080}, {2, 0x0000},
                        {-3, 0xFF80}, {2000, 0x7D00}, {-900, 0xC900}};
  for (const Case& c : cases) {
    t.SetTenths(c.tenths);
    EXPECT_EQ(t.TempReg(), c.reg) << c.tenths;
  }
  t.SetTenths(255);
  EXPECT_TRUE(WriteMsg(t, 0x98, {0x00}));
  EXPECT_EQ(ReadMsg(t, 0x98, 2), (std::vector<uint8_t>{0x19, 0x80}));
  EXPECT_TRUE(WriteMsg(t, 0x98, {0x00, 0x12, 0x34}));  // read-only
  EXPECT_EQ(ReadMsg(t, 0x98, 2), (std::vector<uint8_t>{0x19, 0x80}));
  EXPECT_TRUE(WriteMsg(t, 0x98, {0x03, 0x55, 0xFF}));
  EXPECT_EQ(ReadMsg(t, 0x98, 2), (std::vector<uint8_t>{0x55, 0x80}));
  EXPECT_TRUE(WriteMsg(t, 0x98, {0x01, 0x02}));
  EXPECT_EQ(t.Config(), 0x02);
  EXPECT_EQ(ReadMsg(t, 0x98, 1), (std::vector<uint8_t>{0x02}));
}

class Peer : public devices::Hi08Peer {
 public:
  bool OnHostWord(uint32_t w) override {
    words.push_back(w);
    return takeWords;
  }
  bool OnHostCommand(uint8_t hv) override {
    cmds.push_back(hv);
    return takeCmds;
  }
  void OnIcr(uint8_t icr) override { lastIcr = icr; }
  void OnReset(bool held) override { resets.push_back(held); }
  void OnRxRead() override { ++rxReads; }
  std::vector<uint32_t> words;
  std::vector<uint8_t> cmds;
  std::vector<bool> resets;
  bool takeWords = true, takeCmds = true;
  int lastIcr = -1, rxReads = 0;
};

TEST(Hi08, RegistersAfterResetAndWordsBothWays) {
  devices::Hi08 h;
  Peer p;
  h.SetPeer(&p);
  EXPECT_EQ(h.Read8(0), 0x00);
  EXPECT_EQ(h.Read8(1), 0x32);
  EXPECT_EQ(h.Read8(2), 0x06);  // TXDE, TRDY
  EXPECT_EQ(h.Read8(3), 0x0F);
  EXPECT_EQ(h.Read8(4), 0x00);
  h.Write8(5, 0x12);
  h.Write8(6, 0x34);
  EXPECT_TRUE(p.words.empty());  // TXL completes the word
  h.Write8(7, 0x56);
  EXPECT_EQ(p.words, (std::vector<uint32_t>{0x123456}));
  h.PushRx(0x1ABCDEF);  // 24 bits only
  h.PushRx(0x000001);
  EXPECT_EQ(h.Read8(2) & 0x01, 0x01);
  EXPECT_EQ(h.Read8(5), 0xAB);
  EXPECT_EQ(h.Read8(6), 0xCD);
  EXPECT_EQ(h.RxQueued(), 2u);
  EXPECT_EQ(h.Read8(7), 0xEF);
  EXPECT_EQ(p.rxReads, 1);
  EXPECT_EQ(h.Read8(2) & 0x01, 0x01);  // the next word is there
  EXPECT_EQ(h.Read8(7), 0x01);
  EXPECT_EQ(h.Read8(2) & 0x01, 0x00);
}

TEST(Hi08, DeferredWordsCommandsAndFlags) {
  devices::Hi08 h;
  Peer p;
  p.takeWords = false;
  p.takeCmds = false;
  h.SetPeer(&p);
  h.Write8(7, 0x01);
  EXPECT_TRUE(h.TxFull());
  EXPECT_EQ(h.Read8(2) & 0x06, 0x00);  // neither TXDE nor TRDY
  uint32_t w = 0;
  EXPECT_TRUE(h.TakeTx(&w));
  EXPECT_EQ(w, 0x000001u);
  EXPECT_FALSE(h.TakeTx(&w));
  EXPECT_EQ(h.Read8(2) & 0x06, 0x06);
  h.Write8(1, 0x80 | 0x40);
  EXPECT_EQ(p.cmds, (std::vector<uint8_t>{0x40}));
  EXPECT_EQ(h.Read8(1), 0xC0);  // HC stays until the DSP takes it
  h.AckCommand();
  EXPECT_EQ(h.Read8(1), 0x40);
  h.SetDspFlags(true, true);
  EXPECT_EQ(h.Read8(2) & 0x18, 0x18);
  h.Write8(0, 0x88);  // INIT with HF0
  EXPECT_EQ(h.Icr(), 0x08);
  EXPECT_EQ(p.lastIcr, 0x08);
}

TEST(Hi08, HostRequestFollowsTheEnabledConditions) {
  devices::Hi08 h;
  Peer p;
  h.SetPeer(&p);
  std::vector<bool> req;
  h.SetRequestHook([&](bool r) { req.push_back(r); });
  h.PushRx(5);
  EXPECT_TRUE(req.empty());  // RREQ off
  h.Write8(0, 0x01);
  EXPECT_EQ(req, (std::vector<bool>{true}));
  EXPECT_EQ(h.Read8(2) & 0x80, 0x80);
  (void)h.Read8(7);
  EXPECT_EQ(req, (std::vector<bool>{true, false}));
  h.Write8(0, 0x02);  // TREQ: transmit registers are empty
  EXPECT_EQ(req, (std::vector<bool>{true, false, true}));
  h.Write8(0, 0x00);
  EXPECT_EQ(req.back(), false);
}

TEST(Hi08, ResetClearsTheQueuesAndIgnoresTheHostMeanwhile) {
  devices::Hi08 h;
  Peer p;
  h.SetPeer(&p);
  h.PushRx(1);
  h.Write8(3, 0x20);
  h.SetReset(true);
  EXPECT_TRUE(h.InReset());
  EXPECT_EQ(h.RxQueued(), 0u);
  EXPECT_EQ(h.Ivr(), 0x0F);
  h.Write8(7, 0x11);
  h.PushRx(2);
  EXPECT_TRUE(p.words.empty());
  EXPECT_EQ(h.RxQueued(), 0u);
  h.SetReset(false);
  EXPECT_EQ(p.resets, (std::vector<bool>{true, false}));
  h.Write8(7, 0x11);
  EXPECT_EQ(p.words.size(), 1u);
}

TEST_F(Sim, Hi08WiredFollowsTheResetLineOfPortA) {
  devices::Hi08 h;
  Peer p;
  h.SetPeer(&p);
  h.Wire(0);
  uint32_t pa = 0xF0000000u + board::kPortBase;
  hw::wr32(pa + board::kPDAT, 0);
  hw::wr32(pa + board::kPDIR, 0x00100000);
  EXPECT_TRUE(h.InReset());
  hw::wr32(pa + board::kPDAT, 0x00100000);
  EXPECT_FALSE(h.InReset());
  EXPECT_EQ(hw::rd8(board::kHostWindow + 1), 0x32);
  h.Unwire();
  EXPECT_EQ(hw::rd8(board::kHostWindow + 1), 0xFF);
  hw::wr32(pa + board::kPDAT, 0);
  EXPECT_FALSE(h.InReset());
}

}  // namespace

namespace {

TEST_F(Sim, EepromContentsSurviveInAFile) {
  char dir[] = "/tmp/kzeepromXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/ee.bin";
  devices::I2cEeprom a(0, 0xA0), b(0, 0xA0), small(9, 0xA8);
  a.Bytes()[3] = 0x42;
  EXPECT_TRUE(a.SaveFile(path));
  EXPECT_TRUE(b.LoadFile(path));
  EXPECT_EQ(b.Bytes()[3], 0x42);
  EXPECT_EQ(b.Bytes(), a.Bytes());
  devices::I2cEeprom big(6, 0xA2);
  std::string bigPath = std::string(dir) + "/big.bin";
  EXPECT_TRUE(big.SaveFile(bigPath));
  small.Bytes()[0] = 0x11;
  EXPECT_FALSE(small.LoadFile(bigPath));  // larger than the part: refused, unchanged
  EXPECT_EQ(small.Bytes()[0], 0x11);
  EXPECT_FALSE(small.LoadFile(std::string(dir) + "/none.bin"));
  // A shorter image leaves the rest erased.
  devices::I2cEeprom k6(6, 0xA2);
  k6.Fill(0);
  EXPECT_TRUE(k6.LoadFile(path));
  EXPECT_EQ(k6.Bytes()[3], 0x42);
  EXPECT_EQ(k6.Bytes()[300], 0xFF);
  std::remove(path.c_str());
  std::remove(bigPath.c_str());
  rmdir(dir);
}

}  // namespace

TEST(RecordLog, KeepsTheNewestRecordsInOrderWhenFull) {
  struct Case {
    std::size_t max, appended;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {4, 3, {0, 1, 2}},           // below the bound: everything
      {4, 4, {0, 1, 2, 3}},        // exactly full
      {4, 5, {2, 3, 4}},           // full: the older half goes, then the new one
      {4, 9, {6, 7, 8}},
      {1, 3, {2}},                 // a bound of one keeps the last
  };
  for (const Case& c : cases) {
    std::vector<int> log;
    for (std::size_t i = 0; i < c.appended; ++i) devices::AppendRecord(log, int(i), c.max);
    EXPECT_EQ(log, c.kept) << "max " << c.max << ", appended " << c.appended;
    EXPECT_LE(log.size(), c.max);
  }
}
