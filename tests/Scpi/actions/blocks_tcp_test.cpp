// Blocks through real SCPI sessions over loopback TCP: blocks cut between reads of the socket,
// a refused block that must not leave its bytes to the parser, a file in the RAM volume, and a
// parameter set read, uploaded and read again.
#include <string>
#include <thread>
#include <vector>

#include "WebServer/vfs.h"
#include "tcpchannel.h"

namespace acttest {
namespace {

class TcpBlocks : public TcpActions {
 protected:
  void SetUp() override {
    vfsCluster.expRamThere(false);
    TcpActions::SetUp();
  }
  // The message in two sends with a pause between, so that the session reads it in two pieces.
  static void SendCut(CTcpChannel& c, const std::string& message, size_t at) {
    c.m_Client.Send(message.substr(0, at));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    c.m_Client.Send(message.substr(at));
  }
  // The changes the session collected, asked for until they name the value (the others'
  // changes reach it a little later than their own answers) or 30 s have passed.
  static std::string PendingText(CTcpChannel& c, const std::string& value) {
    std::string text;
    sessiontest::WaitFor([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      text = AnswerBlock(c, "STAT:EXT:DATA?\n");
      return text.find(value) != std::string::npos;
    });
    return text;
  }
  // The block of a query's answer, without prefix and terminator.
  static std::string AnswerBlock(CTcpChannel& c, const std::string& query) {
    c.m_Client.Send(query);
    std::string all;
    for (int i = 0; i < 50; ++i) {
      all += c.m_Client.ReadLines(1, 2000);
      if (all.size() >= 2 && all[0] == '#') {
        const size_t digits = size_t(all[1] - '0');
        if (all.size() >= 2 + digits) {
          const size_t n = std::stoul(all.substr(2, digits));
          if (all.size() >= 2 + digits + n + 2) return all.substr(2 + digits, n);
        }
      }
    }
    return "<no block: " + all.substr(0, 40) + ">";
  }
};

TEST_F(TcpBlocks, FileCutBetweenReadsAndRefusedBlocksKeepTheStreamInStep) {
  CTcpChannel c(m_nPort);
  const std::string msg = "MMEM:DATA \"cut.txt\"," + Block("line 1\nline 2\n") + "\n";
  for (size_t at : {size_t(1), size_t(20), size_t(22), size_t(24), size_t(30), msg.size() - 1}) {
    SendCut(c, msg, at);
    EXPECT_NE(c.Send("MMEM:CAT?\n").find(",cut.txt,,14"), std::string::npos) << at;
    EXPECT_EQ(c.Errors(), Lines{}) << at;
    EXPECT_EQ(AnswerBlock(c, "MMEM:DATA? \"cut.txt\"\n"), "line 1\nline 2\n") << at;
    RunTable(c, {{"", "MMEM:DEL \"cut.txt\"\n", "", {}}});
  }
  // Refused at its first byte: what follows the block's line feeds is not taken for commands.
  RunTable(c, {{"", "FREQ 100E6\n", "", {}},
               {"", "TRAC SSTART," + Block("12345\nFREQ 200E6\nFREQ?\n") + "\n", "", {kInvalidBlock}},
               {"", "FREQ?\n", "100000000", {}}});
}

// A line feed where a length digit belongs ends the message it fails in: the error names the unit
// up to it and the next message is answered, wherever the reads of the socket cut the bytes.
TEST_F(TcpBlocks, LineFeedAmongLengthDigitsEndsItsMessageOnly) {
  const std::string errors = "-161,\"Invalid block data;MMEM:DATA \"x\",#9\"\r\n";
  struct Case {
    std::string message;
    std::string answer;   // of SYST:ERR:ALL? in the next message
  } cases[] = {
      {"MMEM:DATA \"x\",#9\n", errors},
      {"FREQ 100 MHZ;MMEM:DATA \"x\",#9\n", errors},
      {"STAT:EXT:DATA #312\n", "-161,\"Invalid block data;STAT:EXT:DATA #312\"\r\n"},
  };
  CTcpChannel c(m_nPort);
  for (const Case& x : cases) {
    const std::string both = x.message + "SYST:ERR:ALL?\n";
    // Whole, then cut before, at and after the line feed.
    const size_t lf = x.message.size() - 1;
    for (size_t at : {size_t(0), lf - 1, lf, lf + 1}) {
      if (at == 0) c.m_Client.Send(both);
      else SendCut(c, both, at);
      EXPECT_EQ(c.m_Client.ReadLines(1, 15000), x.answer) << x.message << " cut at " << at;
      EXPECT_EQ(c.Send("*IDN?\n").substr(0, 15), "VELTRONA,KZ720,") << x.message << " cut at " << at;
    }
  }
}

// An upload its client cuts off, by closing or by resetting the connection, leaves no file at
// all, neither while it comes nor after; the file system is free again for others.
TEST_F(TcpBlocks, UploadCutOffByItsClientLeavesNoFile) {
  const std::string part(5000, 'u');
  for (const bool reset : {false, true}) {
    sessiontest::Client w(m_nPort);
    w.Send("MMEM:DATA \"trunc1\",#6100000" + part);
    const auto stored = [&] {
      int32_t size = -1;
      InRoot([&] {
        Vfs* ram = vfsCluster.getVfs(1);
        const int i = ram->name2index("trunc1");
        size = i < 0 ? -1 : int32_t(ram->getFileInfo(i)->getSize());
      });
      return size;
    };
    const auto busy = [&] {
      bool b = false;
      InRoot([&] { b = vfsCluster.getVfs(1)->isBusy(); });
      return b;
    };
    // The session is inside the block before the client goes; nothing of it is a file yet.
    ASSERT_TRUE(sessiontest::WaitFor(busy)) << "the upload never took the file system; reset " << reset;
    EXPECT_EQ(stored(), -1) << "a part of the upload is a file; reset " << reset;
    if (reset) {
      const linger hard{1, 0};
      ::setsockopt(w.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    w.Close();
    EXPECT_TRUE(sessiontest::WaitFor([&] { return !busy(); })) << "the file system stayed busy; reset " << reset;
    EXPECT_EQ(stored(), -1) << "the cut upload left a file; reset " << reset;
    CTcpChannel c(m_nPort);
    const std::string cat = c.Send("MMEM:CAT?\n");
    EXPECT_NE(cat.find(",READ,"), std::string::npos) << cat;
    EXPECT_EQ(cat.find("trunc1"), std::string::npos) << cat;
    EXPECT_EQ(c.Errors(), Lines{});
  }
}

// A block longer than the room left is refused with -254 and swallowed; nothing of it is stored
// and the files before it stay.
TEST_F(TcpBlocks, UploadBeyondTheRoomLeftIsRefusedAndGoes) {
  uint32_t room = 0;
  InRoot([&] {
    Vfs* ram = vfsCluster.getVfs(1);
    const std::vector<char> filler(ram->getCapacity() - 3000, 'f');
    ASSERT_EQ(ram->add("filler", filler.data(), int(filler.size())), VFS_OK);
    room = ram->getCapacity() - ram->getUsedSize();
  });
  ASSERT_EQ(room, 3000u);
  CTcpChannel c(m_nPort);
  RunTable(c, {{"", "MMEM:DATA \"over\"," + Block(std::string(5000, 'o')) + "\n", "", {"-254,\"Media full;\"\"\""}}});
  const std::string cat = c.Send("MMEM:CAT?\n");
  EXPECT_NE(cat.find(",filler,," + std::to_string(vfsCluster.getVfs(1)->getCapacity() - 3000)), std::string::npos) << cat;
  EXPECT_EQ(cat.find("over"), std::string::npos) << cat;
}

TEST_F(TcpBlocks, ParameterSetReadChangedUploadedAndReadAgain) {
  // a collects the changes of the others; b changes and uploads.
  CTcpChannel a(m_nPort), b(m_nPort);
  RunTable(a, {{"", "STAT:EXT:DATA:ENAB ON;ENAB?\n", "1", {}}});
  AnswerBlock(a, "STAT:EXT:DATA?\n");
  RunTable(b, {{"", "FREQ 101.1 MHz;FREQ?\n", "101100000", {}}});
  const std::string text = PendingText(a, "101100000");
  // The frequency's record, changed.
  const size_t at = text.find("101100000");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t begin = text.rfind(';', at) == std::string::npos ? 0 : text.rfind(';', at) + 1;
  std::string record = text.substr(begin, text.find(';', at) - begin);
  record.replace(record.find("101100000"), 9, "102200000");

  // A damaged record, and a record of an element only the receiver writes (the client
  // addresses): nothing is applied.
  RunTable(b, {{"", "STAT:EXT:DATA " + Block(record + ";12L000009:x") + "\n", "", {"-102,\"Syntax error;\"\"\""}},
               {"", "STAT:EXT:DATA " + Block(record + ";258L000015:0:4 2130706433") + "\n", "",
                {"-221,\"Settings conflict;Write protected\""}},
               {"", "FREQ?\n", "101100000", {}}});
  const std::string upload = "STAT:EXT:DATA " + Block(record) + "\n";
  SendCut(b, upload, upload.size() / 2);
  RunTable(b, {{"", "FREQ?\n", "102200000", {}}});
  EXPECT_EQ(PendingText(a, "102200000"), record);
}

}  // namespace
}  // namespace acttest
