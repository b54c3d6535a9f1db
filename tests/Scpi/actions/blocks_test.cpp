// Definite-length blocks through the parser and the real actions: every command that takes one,
// with good blocks, blocks cut at every byte between two input chunks, and short, long and
// malformed blocks that must leave everything as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "Scpi/actions/actionrig.h"
#include "RxLayer/bwconv.h"
#include "WebServer/vfs.h"
#include "database/parameter/parameter.h"

namespace acttest {
namespace {

const char kBusy[] = "-250,\"Mass storage error;FILE SYSTEM BUSY, try later\"";

std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string Le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

class Blocks : public ActionTest {
 protected:
  void SetUp() override {
    setBwConverters();
    vfsCluster.expRamThere(false);
    ActionTest::SetUp();
  }
  // The message in two input chunks, cut before byte at.
  static void SendCut(CSession& s, const std::string& message, size_t at) {
    s.Run([&] {
      std::string a = message.substr(0, at), b = message.substr(at);
      if (!a.empty()) s.m_Parser.ParseString(a.data(), a.size());
      if (!b.empty()) s.m_Parser.ParseString(b.data(), b.size());
    });
  }
  // Bytes that reach the session as one input chunk.
  static void Feed(CSession& s, std::string bytes) {
    s.Run([&] { s.m_Parser.ParseString(bytes.data(), bytes.size()); });
  }
  uint32_t SuppStart(int16_t i) {
    return Live([i](CDataContainer& dc) { return dc.getFScanSuppFreqStart(i, nullptr); });
  }
  uint32_t SuppStop(int16_t i) {
    return Live([i](CDataContainer& dc) { return dc.getFScanSuppFreqStop(i, nullptr); });
  }
  static std::string RamFile(const char* name) {
    VfsFileHandle* f = vfsCluster.getVfs(1)->getVfsFileHandle(name);
    if (f == nullptr) return "<none>";
    std::string out(size_t(f->getSize()), '\0');
    if (!out.empty()) f->read(out.data(), int(out.size()));
    delete f;
    return out;
  }
  bool Busy() { return vfsCluster.getVfs(1)->isBusy(); }
};

TEST_F(Blocks, SuppressionListWordsSurviveEveryCut) {
  CSession& s = NewSession();
  RunTable(s, {{"", "TRAC SSTART,7,7,7\n", "", {}}});
  const std::string msg = "TRAC SSTART," + Block(Be32(100000000) + Be32(3600000000u)) + "\n";
  for (size_t at = 0; at <= msg.size(); ++at) {
    RunTable(s, {{"", "TRAC SSTART,7,7,7\n", "", {}}});
    SendCut(s, msg, at);
    EXPECT_EQ(s.Errors(), Lines{}) << at;
    EXPECT_EQ(SuppStart(0), 100000000u) << at;
    EXPECT_EQ(SuppStart(1), 3600000000u) << at;
    // Entries after the block stay.
    EXPECT_EQ(SuppStart(2), 7u) << at;
  }
  // SWAPped: the same words least significant byte first, into the stop list.
  s.m_Action.Formats().m_ulByteOrder = Format::BORDER_SWAPPED;
  RunTable(s, {{"", "TRAC SSTOP," + Block(Le32(123456789)) + "\n", "", {}}});
  EXPECT_EQ(SuppStop(0), 123456789u);
}

TEST_F(Blocks, RefusedBlocksChangeNothing) {
  CSession& s = NewSession();
  RunTable(s, {{"", "TRAC SSTART,5,6\n", "", {}}});
  const std::string record(16, '\0');
  const std::vector<Exchange> table = {
      // Not whole words, more words than entries.
      {"", "TRAC SSTART,#16abcdef\n", "", {kInvalidBlock}},
      {"", "TRAC SSTART," + Block(std::string(404, '\1')) + "\n", "", {kInvalidBlock}},
      // A memory record is 16 bytes.
      {"", "MEM:CONT MEM7," + Block(record.substr(0, 15)) + "\n", "", {kInvalidBlock}},
      {"", "MEM:CONT MEM7," + Block(record + "x") + "\n", "", {kInvalidBlock}},
      // Parameter-set text over 500000 bytes.
      {"", "STAT:EXT:DATA " + Block(std::string(500001, 'x')) + "\n", "", {kInvalidBlock}},
      // Equalizer data beyond the buffer, or not whole records.
      {"", "CAL:FILT:DATA " + Block(std::string(2600, '\0')) + "\n", "", {kInvalidBlock}},
      {"", "CAL:FILT:DATA " + Block(std::string(200, '\0')) + "\n", "", {kInvalidBlock}},
      // A block in a query.
      {"", "CAL:FILT:DATA? #14abcd\n", "", {"-168,\"Block data not allowed;\"\"\""}},
      // A zero length and a length that is no number.
      {"", "TRAC SSTART,#10\n", "", {kInvalidBlock}},
      {"", "TRAC SSTART,#2x4abcd\n", "", {kInvalidBlock}},
  };
  RunTable(s, table);
  EXPECT_EQ(SuppStart(0), 5u);
  EXPECT_EQ(SuppStart(1), 6u);
  RunTable(s, {{"", "MEM:CONT? MEM7\n", "", {"1,\"Device dependent error;Memory empty\""}}});
}

// A parameter-set text is taken whole or not at all, refused with the reader's record of its
// first fault: -102 a record that runs past the text or whose prefix does not read, -103 no ";"
// between records, -222 a body that does not read (also one the reader passes over by its
// length). Only records of elements this receiver does not have are passed over.
TEST_F(Blocks, ParameterSetTextIsTakenWholeOrRefusedWithTheReadersError) {
  CSession& s = NewSession();
  const std::string syntax = "-102,\"Syntax error;\"\"\"";
  const std::string separator = "-103,\"Invalid separator;\"\"\"";
  const std::string range = "-222,\"Data out of range;\"\"\"";
  struct Case {
    std::string text;
    std::string after;  // FREQ?;:DEM? after the block
    Lines errors;
  };
  const std::string before = "100000000;FM";
  const Case cases[] = {
      {"10L000013:0:0 97300000;9L000006:0:0 1", "97300000;AM", {}},
      {"10:0:0 97300000;9:0:0 1", "97300000;AM", {}},
      // Elements this receiver does not have: an id past the catalogue, one without values.
      {"999L000006:0:0 7;10L000013:0:0 97300000;18L000006:0:0 1;9L000006:0:0 1", "97300000;AM", {}},
      {"999:0:0 7;10:0:0 97300000;18:0:0 1;9:0:0 1", "97300000;AM", {}},
      // A known record whose value does not read, with a length: first, last, in the middle.
      {"10L000013:0:0 10000000;9L000006:0:0 1", before, {range}},
      {"10L000013:0:0 97300000;9L000006:0:0 X", before, {range}},
      {"10L000013:0:0 97300000;9L000007:0:0 77", before, {range}},
      {"9L000006:0:0 1;10L000006:0:0 1;999L000006:0:0 7", before, {range}},
      // A value with more after it than blanks: only a whole body reads.
      {"10L000016:0:0 97300000abc;9L000006:0:0 1", before, {range}},
      {"10L000015:0:0 97300000.9;9L000006:0:0 1", before, {range}},
      {"10L000015:0:0 97300000,5;9L000006:0:0 1", before, {range}},
      {"10L000015:0:0 97300000\t1;9L000006:0:0 1", before, {range}},
      {"10L000014:0:0 97300000 ;9L000006:0:0 1", "97300000;AM", {}},
      // The same without a length.
      {"10:0:0 10000000;9:0:0 1", before, {range}},
      {"10:0:0 97300000;9:0:0 X", before, {range}},
      // A record that runs past the text, a prefix that does not read, a length without ":".
      {"10L000013:0:0 97300000;9L000099:0:0 1", before, {syntax}},
      {"10L000013:0:0 97300000;9L000006:0:0 1;garbage", before, {syntax}},
      {"10L000013:0:0 97300000;9x:0:0 1", before, {syntax}},
      {"9L000006:0:0 1;10L0000013x0:0 97300000", before, {syntax}},
      // An element number that does not read: negative, past 32 bits, 40 digits.
      {"-10L000013:0:0 97300000;9L000006:0:0 1", before, {syntax}},
      {"4294967306L000013:0:0 97300000;9L000006:0:0 1", before, {syntax}},
      {"1234567890123456789012345678901234567890L000013:0:0 97300000;9L000006:0:0 1", before, {syntax}},
      // No ";" between records.
      {"10L000013:0:0 97300000 9L000006:0:0 1", before, {separator}},
      {"9:0:0 1,10:0:0 97300000", before, {separator}},
      // The first fault in the text is told: a skipped record before a cut one.
      {"9L000006:0:0 X;10L000099:0:0 97300000", before, {range}},
      // An element clients may not write.
      {"10L000013:0:0 97300000;2L000006:0:0 1", before, {"-221,\"Settings conflict;Write protected\""}},
  };
  for (const Case& c : cases) {
    RunTable(s, {{"FREQ 100 MHZ;DEM FM", "STAT:EXT:DATA " + Block(c.text) + "\n", "", c.errors},
                 {"", "FREQ?;:DEM?\n", c.after, {}}});
  }
}

TEST_F(Blocks, MemoryRecordAsElevenItemsWouldWriteIt) {
  CSession& s = NewSession();
  CError e;
  const long bw = pBwConvIF->ConvBwVal2Bw(15000, e);
  ASSERT_FALSE(e.IsError());
  const unsigned char rec[16] = {0x05, 0xF5, 0xE1, 0x00, 0x00, 0xCD, 0x00, 0x00,
                                 0x00, uint8_t(bw), 3,    0,    1,    1,    0,    1};
  const std::string msg = "MEM:CONT MEM7," + Block(std::string(reinterpret_cast<const char*>(rec), 16)) + "\n";
  for (size_t at = 0; at <= msg.size(); ++at) {
    RunTable(s, {{"", "MEM:CLE MEM7\n", "", {}}});
    SendCut(s, msg, at);
    EXPECT_EQ(s.Errors(), Lines{}) << at;
    RunTable(s, {{"", "MEM:CONT? MEM7\n", "100000000,21,FM,15000,#14(@3),0,1,1,0,1", {}}});
  }
  // The same record swapped.
  unsigned char sw[16];
  std::memcpy(sw, rec, 16);
  std::swap(sw[0], sw[3]);
  std::swap(sw[1], sw[2]);
  std::swap(sw[4], sw[5]);
  std::swap(sw[6], sw[7]);
  std::swap(sw[8], sw[9]);
  sw[0] = 0x00, sw[1] = 0xE1, sw[2] = 0xF5, sw[3] = 0x05;
  s.m_Action.Formats().m_ulByteOrder = Format::BORDER_SWAPPED;
  RunTable(s, {{"", "MEM:CONT MEM8," + Block(std::string(reinterpret_cast<const char*>(sw), 16)) + "\n", "", {}},
               {"", "MEM:CONT? MEM8\n", "100000000,21,FM,15000,#14(@3),0,1,1,0,1", {}}});
}

TEST_F(Blocks, EqualizerDataIsTakenWholeOrNotAtAll) {
  CSession& s = NewSession();
  const std::string all = s.Send("CAL:FILT:DATA?\n");
  ASSERT_EQ(all.size(), 6u + 24u * 104u);
  std::string two = all.substr(6, 208);
  // Record 0's first real part becomes 1.0.
  const std::string one = {0x3F, char(0xF0), 0, 0, 0, 0, 0, 0};
  two.replace(8, 8, one);
  std::string bad = two;
  bad[104 + 7] = 5;  // record 1 claims five values
  RunTable(s, {{"", "CAL:FILT:DATA " + Block(bad) + "\n", "", {kInvalidBlock}}});
  EXPECT_EQ(s.Send("CAL:FILT:DATA?\n"), all);
  const std::string msg = "CAL:FILT:DATA " + Block(two) + "\n";
  for (size_t at : {size_t(0), size_t(15), size_t(20), size_t(100), msg.size() - 1}) {
    SendCut(s, msg, at);
    EXPECT_EQ(s.Errors(), Lines{}) << at;
    EXPECT_EQ(s.Send("CAL:FILT:DATA?\n").substr(6 + 8, 8), one) << at;
  }
}

TEST_F(Blocks, EepromBlockMustMatchItsLengthItem) {
  CSession& s = NewSession();
  s.m_Parser.SetServiceRoot(true);
  const std::string msg = "DIAG:EEPR 3,16,4," + Block("ABCD") + "\n";
  for (size_t at = 0; at <= msg.size(); ++at) {
    m_Rx.m_Written.clear();
    SendCut(s, msg, at);
    EXPECT_EQ(s.Errors(), Lines{}) << at;
    EXPECT_EQ(std::string(m_Rx.m_Written.begin(), m_Rx.m_Written.end()), "ABCD") << at;
  }
  const int writes = m_Rx.m_nEeprom;
  RunTable(s, {
                  // Longer and shorter than announced.
                  {"", "DIAG:EEPR 3,16,4," + Block("ABCDE") + "\n", "", {kInvalidBlock}},
                  {"", "DIAG:EEPR 3,16,4," + Block("ABC") + "\n", "", {kInvalidBlock}},
                  // Beyond the window of 16384 bytes.
                  {"", "DIAG:EEPR 3,16000,500," + Block(std::string(500, 'x')) + "\n", "",
                   {"-222,\"Data out of range;\"\"\""}},
              });
  EXPECT_EQ(m_Rx.m_nEeprom, writes);
}

TEST_F(Blocks, FileStoredWholeOrNotAtAll) {
  CSession& s = NewSession();
  const std::string msg = "MMEM:DATA \"a.txt\"," + Block("hello, world") + "\n";
  for (size_t at = 0; at <= msg.size(); ++at) {
    SendCut(s, msg, at);
    EXPECT_EQ(s.Errors(), Lines{}) << at;
    EXPECT_EQ(RamFile("a.txt"), "hello, world") << at;
    EXPECT_FALSE(Busy()) << at;
    RunTable(s, {{"", "MMEM:DEL \"a.txt\"\n", "", {}}});
  }
  RunTable(s, {{"", msg, "", {}},
               // A file of that name exists: the old one stays.
               {"", "MMEM:DATA \"a.txt\"," + Block("other") + "\n", "", {"-257,\"File name error;\"\"\""}}});
  EXPECT_EQ(RamFile("a.txt"), "hello, world");
  EXPECT_FALSE(Busy());

  // Another user holds the busy mark: the block is swallowed, the mark stays that user's.
  InClient([&] { vfsCluster.getVfs(1)->setBusy(true); });
  RunTable(s, {{"", "MMEM:DATA \"b.txt\"," + Block("x\ny\n") + "\n", "", {kBusy}},
               {"", "FREQ 100E6;FREQ?\n", "100000000", {}}});
  EXPECT_TRUE(Busy());
  EXPECT_EQ(RamFile("b.txt"), "<none>");
  InClient([&] { vfsCluster.getVfs(1)->setBusy(false); });
}

// The file is stored once its last byte is in: never a part of it for a reader, and a picture
// update in between does not cut it.
TEST_F(Blocks, FileAppearsOnlyWhole) {
  CSession& s = NewSession();
  const std::string data = "the whole of w.bin";
  const std::string msg = "MMEM:DATA \"w.bin\"," + Block(data) + "\n";
  Feed(s, msg.substr(0, 30));
  EXPECT_EQ(RamFile("w.bin"), "<none>");
  EXPECT_TRUE(Busy());
  InClient([] {
    Vfs* ram = vfsCluster.getVfs(1);
    CVfsGuard g(*ram);
    ram->delFile("tv.bmp");
    ASSERT_EQ(ram->add("tv.bmp", "BM", 2), VFS_OK);
  });
  Feed(s, msg.substr(30));
  EXPECT_EQ(s.Errors(), Lines{});
  EXPECT_EQ(RamFile("w.bin"), data);
  EXPECT_FALSE(Busy());
  // What the volume cannot take is refused at the block's start: the mark goes back at once, not
  // after the rest of the block is swallowed.
  RunTable(s, {{"", "MMEM:DATA \"w.bin\"," + Block("again") + "\n", "", {"-257,\"File name error;\"\"\""}}});
  const std::string huge = "MMEM:DATA \"huge\"," + Block(std::string(vfsCluster.getVfs(1)->getCapacity() + 1, 'h')) + "\n";
  Feed(s, huge.substr(0, 40));
  EXPECT_FALSE(Busy());
  Feed(s, huge.substr(40));
  EXPECT_EQ(s.Errors(), Lines{"-254,\"Media full;\"\"\""});
  EXPECT_EQ(RamFile("huge"), "<none>");
  EXPECT_EQ(RamFile("w.bin"), data);
  EXPECT_FALSE(Busy());
}

// A format holds the busy mark until its session gives it back: another session's upload that
// runs right when the format lets go of the volume, before that release, is refused, not left
// inside its block with a mark that the release then clears under it.
TEST_F(Blocks, FormatKeepsTheMarkTillItsSessionGivesItBack) {
  CSession& f = NewSession();
  CSession& u = NewSession(0x0A000002);
  Vfs* ram = vfsCluster.getVfs(1);
  // The container's process takes the volume as it marks it for the format, so the format
  // waits for it; the upload queues behind the format and, ranking higher, runs the moment the
  // format hands the volume on.
  bool armed = true;
  m_Rx.m_OnVfsBusy = [&](int16_t v) {
    if (v != 1 || !armed) return;
    armed = false;
    ram->lock();
  };
  std::atomic<bool> formatted{false}, started{false};
  InClient([&] {
    sim::Spawn([&] {
      std::string m = "MMEM:INIT\n";
      f.m_Parser.ParseString(m.data(), m.size());
      formatted = true;
    }, 20, "format");
    for (int i = 0; i < 100 && armed; ++i) os::delay(10);
    sim::Spawn([&] {
      ram->lock();
      ram->unlock();
      std::string m = "MMEM:DATA \"u.txt\",#13ab";
      u.m_Parser.ParseString(m.data(), m.size());
      started = true;
    }, 10, "upload");
    os::delay(100);
    InRoot([&] { ram->unlock(); });
    for (int i = 0; i < 1000 && !(formatted && started); ++i) os::delay(10);
  });
  m_Rx.m_OnVfsBusy = nullptr;
  ASSERT_FALSE(armed) << "the format never marked the volume";
  ASSERT_TRUE(formatted) << "the format never ended";
  ASSERT_TRUE(started) << "the upload never began";
  EXPECT_EQ(f.Errors(), Lines{});
  EXPECT_FALSE(Busy());
  Feed(u, "c\n");
  EXPECT_EQ(u.Errors(), Lines{kBusy});
  EXPECT_EQ(RamFile("u.txt"), "<none>");
}

// MMEM:KILL while another session is inside its block: -250, and the volume is formatted and
// free at once, so that a third session stores a file before that block ends; the block is
// stored whole at its end, after the format, and the return of the mark it gives then leaves
// alone a mark the third session took since. MMEM:INIT still waits for the block.
TEST_F(Blocks, KillFormatsUnderAnotherSessionsBlockWhichIsStoredWholeAtItsEnd) {
  struct Case {
    const char* what;
    bool image;         // the block under way replaces the volume (DIAG:VFSL), else it is a file
    bool thirdInBlock;  // the third session is inside a block of its own when the first one ends
    char busyByte;      // the image's own busy byte: an image taken while the volume was busy
                        // must not bring that mark along, nor one taken free drop the third's
  };
  const Case cases[] = {
      {"a file; the third stores a file before it ends", false, false, 0},
      {"a file; the third is inside its own block when it ends", false, true, 0},
      {"an image marked busy; the third stores a file before it ends", true, false, 1},
      {"an image marked busy; the third is inside its own block when it ends", true, true, 1},
      {"an image marked free; the third stores a file before it ends", true, false, 0},
      {"an image marked free; the third is inside its own block when it ends", true, true, 0},
  };
  CSession& t = NewSession(0x0A000001);
  CSession& u = NewSession(0x0A000002);
  CSession& w = NewSession(0x0A000003);
  u.m_Parser.SetServiceRoot(true);
  RunTable(t, {{"", "MMEM:DATA \"img.txt\"," + Block("from the image") + "\n", "", {}}});
  Vfs* ram = vfsCluster.getVfs(1);
  const std::string taken(reinterpret_cast<const char*>(ram->getImage()), ram->getSerializedSize());
  std::string data;
  for (int i = 0; i < 100; ++i) data += char('a' + i % 26);
  // A block cut k bytes after its start.
  const auto cut = [](const std::string& m, size_t k) {
    const size_t at = m.find(",#") != std::string::npos ? m.find(",#") + 1 : m.find(" #") + 1;
    return at + 2 + size_t(m[at + 1] - '0') + k;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = taken;
    image[VfsLayout::kBusyPos] = c.busyByte;
    RunTable(t, {{"", "MMEM:INIT\n", "", {}}});
    for (const char* keep : {"k1", "k2", "k3"})
      RunTable(t, {{"", "MMEM:DATA \"" + std::string(keep) + "\"," + Block("kept") + "\n", "", {}}});
    const std::string upload =
        c.image ? "DIAG:VFSL " + Block(image) + "\n" : "MMEM:DATA \"s.bin\"," + Block(data) + "\n";
    const size_t at = cut(upload, 10);
    Feed(u, upload.substr(0, at));
    ASSERT_TRUE(Busy());
    RunTable(t, {{"", "MMEM:INIT\n", "", {kBusy}}, {"", "MMEM:CAT?\n", "", {kBusy}}});
    EXPECT_EQ(RamFile("k1"), "kept");
    RunTable(t, {{"", "MMEM:KILL\n", "", {kBusy}}});
    EXPECT_FALSE(Busy());
    EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getVfsBusyOwner(); }), -1);
    for (const char* keep : {"k1", "k2", "k3"}) EXPECT_EQ(RamFile(keep), "<none>") << keep;
    EXPECT_NE(t.Send("MMEM:CAT?\n"), "");
    EXPECT_EQ(t.Errors(), Lines{});
    const std::string own = "MMEM:DATA \"w.txt\"," + Block("third") + "\n";
    if (!c.thirdInBlock) {
      RunTable(w, {{"", own, "", {}}});
      EXPECT_EQ(RamFile("w.txt"), "third");
      Feed(u, upload.substr(at));
      EXPECT_EQ(u.Errors(), Lines{});
      // An image replaces the volume, the third's file with it.
      EXPECT_EQ(RamFile("w.txt"), c.image ? "<none>" : "third");
    } else {
      Feed(w, own.substr(0, cut(own, 2)));
      ASSERT_TRUE(Busy());
      Feed(u, upload.substr(at));
      EXPECT_EQ(u.Errors(), Lines{});
      // The third's mark stays: the others still wait for its block.
      EXPECT_TRUE(Busy());
      RunTable(t, {{"", "MMEM:DEL \"k1\"\n", "", {kBusy}}, {"", "MMEM:INIT\n", "", {kBusy}}});
      Feed(w, own.substr(cut(own, 2)));
      EXPECT_EQ(w.Errors(), Lines{});
      EXPECT_EQ(RamFile("w.txt"), "third");
    }
    if (c.image) EXPECT_EQ(RamFile("img.txt"), "from the image");
    else EXPECT_EQ(RamFile("s.bin"), data);
    EXPECT_FALSE(Busy());
    EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getVfsBusyOwner(); }), -1);
  }
}

// A file command gives the busy mark back at once, whatever the rest of its message does: a
// second file command, a change the container refuses, another client's lock.
TEST_F(Blocks, FileCommandsGiveTheMarkBackWhateverTheMessageCarries) {
  CSession& s = NewSession();
  const auto put = [&](const char* name) {
    RunTable(s, {{"", "MMEM:DATA \"" + std::string(name) + "\"," + Block(name) + "\n", "", {}}});
  };
  put("a");
  put("b");
  RunTable(s, {{"", "MMEM:DEL \"a\";:MMEM:DEL \"b\"\n", "", {}}});
  EXPECT_FALSE(Busy());
  put("a");
  RunTable(s, {{"", "MMEM:DATA? \"a\";:MMEM:DEL \"a\";:MMEM:DATA \"c\"," + Block("cc") + "\n", "#11a", {}},
               {"", "MMEM:INIT;:MMEM:DATA \"d\"," + Block("dd") + "\n", "", {}}});
  EXPECT_EQ(RamFile("a"), "<none>");
  EXPECT_EQ(RamFile("c"), "<none>");  // stored, then formatted
  EXPECT_EQ(RamFile("d"), "dd");
  RunTable(s, {{"", "MMEM:DEL \"d\";:FREQ 4 GHZ\n", "", {kTooHigh}}});
  EXPECT_EQ(RamFile("d"), "<none>");
  EXPECT_FALSE(Busy());

  // Another client takes the lock while this one is inside its block: the file is stored and
  // the mark comes back all the same.
  CSession& l = NewSession(0x0A000002);
  const std::string msg = "MMEM:DATA \"e\"," + Block("locked out") + "\n";
  Feed(s, msg.substr(0, 20));
  RunTable(l, {{"", "SYST:LOCK:REQ?\n", "1", {}}});
  Feed(s, msg.substr(20));
  EXPECT_EQ(s.Errors(), Lines{});
  EXPECT_EQ(RamFile("e"), "locked out");
  EXPECT_FALSE(Busy());
  RunTable(l, {{"", "MMEM:DEL \"e\"\n", "", {}}, {"", "SYST:LOCK:REL\n", "", {}}});
  EXPECT_FALSE(Busy());
}

TEST_F(Blocks, FileSystemImageIsCheckedBeforeItGoesLive) {
  CSession& s = NewSession(0x0A000001);
  s.m_Parser.SetServiceRoot(true);
  RunTable(s, {{"", "MMEM:DATA \"one.txt\"," + Block("first") + "\n", "", {}},
               {"", "MMEM:DATA \"two.txt\"," + Block("second file") + "\n", "", {}}});
  Vfs* ram = vfsCluster.getVfs(1);
  const std::string image(reinterpret_cast<const char*>(ram->getImage()), ram->getSerializedSize());
  RunTable(s, {{"", "MMEM:INIT\n", "", {}}});
  ASSERT_EQ(RamFile("one.txt"), "<none>");

  // A name without its end, a file beyond the image, an image shorter than its directory: the
  // volume stays as it was.
  std::string unterminated = image;
  std::memset(&unterminated[8], 'n', VfsLayout::kNameSize);
  std::string beyond = image;
  beyond[64 + 3] = char(200);  // two.txt grows past the data the image carries
  RunTable(s, {
                  {"", "DIAG:VFSL " + Block(unterminated) + "\n", "", {kInvalidBlock}},
                  {"", "DIAG:VFSL " + Block(beyond) + "\n", "", {kInvalidBlock}},
                  {"", "DIAG:VFSL " + Block(image.substr(0, 100)) + "\n", "", {kInvalidBlock}},
              });
  EXPECT_EQ(RamFile("one.txt"), "<none>");
  EXPECT_FALSE(Busy());

  // The sound image in chunks of every size the session may deliver.
  const std::string msg = "DIAG:VFSL " + Block(image) + "\n";
  SendCut(s, msg, 5000);
  EXPECT_EQ(s.Errors(), Lines{});
  EXPECT_EQ(RamFile("one.txt"), "first");
  EXPECT_EQ(RamFile("two.txt"), "second file");
  EXPECT_FALSE(Busy());
}

}  // namespace
}  // namespace acttest
