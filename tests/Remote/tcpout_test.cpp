// The TCP output channel on its own, in virtual time: what leaves per send, the service request,
// the serial poll, the EXTension bits a query clears and the trace answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MeasuredData/remotetrace.h"
#include "MeasuredData/sensfunc.h"
#include "Remote/state.h"
#include "Remote/tcpout.h"
#include "support/sim.h"

namespace {

// The channel with its sends recorded instead of written.
class CRecordingOut : public CSocketScpiOut {
 public:
  // One entry per Transmit call, so a test can check where the sends are split as well as their
  // text.
  std::vector<std::string> sends;
  std::string All() const {
    std::string s;
    for (const std::string& x : sends) s += x;
    return s;
  }

 protected:
  // Copies the bytes, so a record stays valid whatever the channel does with its buffer
  // afterwards.
  void Transmit(const char* data, size_t length) override { sends.emplace_back(data, length); }
};

class TcpOutTest : public sim::Sim {
 protected:
  // Channel and status object in one process, as in a session's output process.
  void Run(const std::function<void(CRecordingOut&, CVN460State&)>& body) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      BringUpSensFunc();
      CRecordingOut out;
      CVN460State state;
      CSignalHandler::RegisterHandler(&out, os::current_process());
      CSignalHandler::RegisterHandler(&state, os::current_process());
      // The two objects need each other: the status object reports its status byte to the channel,
      // and the channel sets and clears message available, EXTension and trace bits in the status
      // object.
      state.SetScpiOut(&out);
      out.SetState(&state);
      out.SetTraceState(&state);
      out.Init(3);
      // Drops whatever Init sent, so a body starts from an empty record.
      out.sends.clear();
      body(out, state);
      // Both objects are locals, so they are deregistered before they go out of scope.
      CSignalHandler::DeRegisterHandler(&state);
      CSignalHandler::DeRegisterHandler(&out);
    }));
  }
};

TEST_F(TcpOutTest, LongAnswerLeavesInSegments) {
  Run([](CRecordingOut& out, CVN460State&) {
    const std::string text(3000, 'x');
    out.QueryCmnd();
    out.Message(text.data(), static_cast<long>(text.size()));
    out.EndOfString();
    // The line end counts as part of the answer: 3002 bytes make 1460 + 1460 + 82, the last send
    // being 80 characters and CR LF.
    ASSERT_EQ(out.sends.size(), 3u);
    EXPECT_EQ(out.sends[0].size(), 1460u);
    EXPECT_EQ(out.sends[1].size(), 1460u);
    EXPECT_EQ(out.sends[2].size(), 82u);
    EXPECT_EQ(out.sends[2].substr(80), "\r\n");
  });
}

TEST_F(TcpOutTest, AnswersJoinAndOnlyQueriesAreSent) {
  Run([](CRecordingOut& out, CVN460State& state) {
    // No query: nothing leaves at the message's end.
    out.EndOfString();
    EXPECT_TRUE(out.sends.empty());
    // Marks the message as holding a query; without it EndOfString sends nothing.
    out.QueryCmnd();
    out.Message("100", 3);
    // Message available is up as soon as an answer is buffered, before anything is sent, and falls
    // when the answer has left.
    EXPECT_EQ(state.readstatusreg(REG_STB, WHAT_CONDITION) & kStbMessageAvailable, kStbMessageAvailable);
    // A second Message puts a semicolon before its text, while MessageContd appends to the running
    // answer as it stands.
    out.Message("12500", 5);
    out.MessageContd(",7", 2);
    out.EndOfString();
    EXPECT_EQ(out.All(), "100;12500,7\r\n");
    EXPECT_EQ(state.readstatusreg(REG_STB, WHAT_CONDITION) & kStbMessageAvailable, 0);
    // An aborted answer is dropped.
    out.sends.clear();
    out.QueryCmnd();
    out.Message("lost", 4);
    out.Abort();
    out.EndOfString();
    EXPECT_TRUE(out.sends.empty());
  });
}

TEST_F(TcpOutTest, ServiceRequestIdleAtOnceRunningAfterTheAnswer) {
  Run([](CRecordingOut& out, CVN460State& state) {
    // With this enable the answer itself causes the service request. The request is held back
    // until the line end is out, so it can't land in the middle of an answer.
    state.setstatusreg(REG_STB, WHAT_ENABLE, kStbMessageAvailable);
    out.QueryCmnd();
    out.Message("1", 1);  // raises RQS while the query runs
    EXPECT_TRUE(out.sends.empty());
    out.EndOfString();
    EXPECT_EQ(out.All(), "1\r\n&SRQ\r\n");
    // Idle: at once.
    out.sends.clear();
    // Now the error bit 0x04 is the one enabled; the error queued below raises it with no query
    // running.
    state.setstatusreg(REG_STB, WHAT_ENABLE, kStbErrorAvailable);
    state.write_err_queue(11, nullptr);
    EXPECT_EQ(out.All(), "&SRQ\r\n");
  });
}

TEST_F(TcpOutTest, SerialPollShowsRqsOnce) {
  Run([](CRecordingOut& out, CVN460State&) {
    out.SetStatusbyte(0x50);
    // Setting the request bit on an idle channel can send a service request at once, so the record
    // is emptied before the polls.
    out.sends.clear();
    out.ReadStatusbyte();
    out.ReadStatusbyte();
    ASSERT_EQ(out.sends.size(), 2u);
    // The byte goes out as three decimal digits. 0x50 is 80; the first poll takes the request bit
    // 0x40 away, so the second shows 0x10, which is 16.
    EXPECT_EQ(out.sends[0], "&080\r\n");
    EXPECT_EQ(out.sends[1], "&016\r\n");
    // Leaving RQS: the stored byte keeps its own RQS.
    out.SetStatusbyte(0x44);
    out.SetStatusbyteLeaveRsv(0x01);
    // Bit 0x40 comes from the stored 0x44 and the rest from the new 0x01; the old 0x04 is not
    // kept.
    EXPECT_EQ(out.GetStatusbyte(), 0x41);
  });
}

TEST_F(TcpOutTest, QueriesClearTheirExtensionBits) {
  Run([](CRecordingOut& out, CVN460State& state) {
    const REGISTER_TYPE ext = state.GetExtension();
    // All sixteen bits are set first, so each step shows exactly which ones it clears.
    state.setstatusbit(ext, 0xFFFF, 1);
    out.CmdProcessed(0xA4, 0);  // FREQ without query
    EXPECT_EQ(state.readstatusreg(ext, WHAT_CONDITION), 0xFFFF);
    out.CmdProcessed(0xA4, 1);  // FREQ?
    // The query FREQ? takes bit 0x0001 away; the same code without a query left it standing.
    EXPECT_EQ(state.readstatusreg(ext, WHAT_CONDITION), 0xFFFE);
    out.CmdProcessed(0x4B, 1);  // STAT:EXT:DATA?
    // The mask 0x7707 includes the bit already cleared, which leaves 0x88F8.
    EXPECT_EQ(state.readstatusreg(ext, WHAT_CONDITION), 0xFFFF & ~0x7707);
    out.CmdProcessed(0x5, 1);  // anything else clears nothing
    EXPECT_EQ(state.readstatusreg(ext, WHAT_CONDITION), 0xFFFF & ~0x7707);
  });
}

TEST_F(TcpOutTest, TraceTextFormats) {
  Run([](CRecordingOut& out, CVN460State& state) {
    CRemoteMTrace& m = *out.GetMTrace();
    // Level, field strength, PM: 2 bytes each.
    m.SetSensorFunction(SENSFUNC_TYPE(0, 0x205));
    // An element has 6 bytes, three 16-bit values, so the six writes below make two elements.
    m.SpecifyElement(6, 2048);
    m.WriteINT16(-5);
    // The text shows this value as -9.9E37, and the level 2000 below as 9.9E37. The others are
    // scaled: -5 gives -0.5 as a level but -0.05 as PM, and 123 gives 12.3.
    m.WriteINT16(0x7FFE);
    m.WriteINT16(-5);
    m.WriteINT16(2000);
    m.WriteINT16(123);
    m.WriteINT16(314);
    EXPECT_EQ(state.readstatusreg(state.GetTrace(), WHAT_CONDITION) & 0x1, 0x1);
    CRemoteIFPanTrace& p = *out.GetIFPanTrace();
    p.WriteINT16(-5);
    p.WriteINT16(7);
    CRemoteITrace& i = *out.GetITrace();
    i.WriteINT16(3);
    i.WriteUINT32(0);
    out.QueryCmnd();
    // The first argument picks the trace: 0 the measured one, 2 the IF panorama and 1 the ITrace,
    // which is why the panorama comes second in the answer.
    out.XferTrace(0, true, false);
    out.XferTrace(2, true, false);
    out.XferTrace(1, true, false);
    out.EndOfString();
    EXPECT_EQ(out.All(), "-0.5,-9.9E37,-0.05,9.9E37,12.3,3.14;-0.5,0.7;9.9E37,9.9E37\r\n");
    // Sending the three traces clears their bits in the trace register, among them the 0x1 that
    // the first writes set.
    EXPECT_EQ(state.readstatusreg(state.GetTrace(), WHAT_CONDITION) & 0x109, 0);
  });
}

TEST_F(TcpOutTest, TraceLimitAndPoints) {
  Run([](CRecordingOut& out, CVN460State& state) {
    CRemoteMTrace& m = *out.GetMTrace();
    m.SetSensorFunction(SENSFUNC_TYPE(0, 0x3));
    m.SpecifyElement(8, 99);
    out.QueryCmnd();
    out.setTraceLimit(0, 50);
    out.outputTraceLimit(0);
    // The second argument selects the figure: 1 gives the capacity of 99, while -1 and 0 both give
    // 0 here, as nothing has been written to the trace.
    out.outputTracePoints(0, 1);
    out.outputTracePoints(0, -1);
    out.outputTracePoints(0, 0);
    out.EndOfString();
    EXPECT_EQ(out.All(), "50;99;0;0\r\n");
    // The limit is set in points but kept in bytes: 50 elements of 8 bytes are 400.
    EXPECT_EQ(m.GetLimit(), 50 * 8);
  });
}

}  // namespace
