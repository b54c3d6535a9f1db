/*
 * Checks the status registers and the error queue of the status object, with a fake output channel
 * recording what it sends out. A condition change passes the transition filters into an event
 * register, and an enabled event raises a summary bit in the parent register, up to the status
 * byte and its request bit 0x40. Most tests call the lower-case methods directly on a fixture. The
 * last two go through the request signals instead, first within one process and then from a second
 * process in real time. Reading an event clears it, so the order of the reads is part of what each
 * test checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Remote/state.h"
#include "Scpi/fakes.h"
#include "support/sim.h"

namespace {

using kztest::CFakeScpiOut;
using sim::Sim;

// The registers of a started session, read without the request signals.
class StateTest : public ::testing::Test {
 protected:
  // The channel is attached before Init so that the status object already has somewhere to report
  // its status byte.
  void SetUp() override {
    st.SetScpiOut(&out);
    st.Init();
  }
  // Takes the oldest entry off the queue. The string is built from the returned length, so the
  // answer needs no terminator, and an entry too long for 95 bytes fails the test.
  std::string ReadErr() {
    char buf[95];
    unsigned short tooLong = 0;
    const long n = st.read_err_queue(buf, sizeof(buf), &tooLong);
    EXPECT_EQ(tooLong, 0);
    return std::string(buf, n);
  }
  CVN460State st;
  CFakeScpiOut out;
};

TEST_F(StateTest, PowerOnEventReadOnce) {
  EXPECT_EQ(st.readstatusreg(REG_ESR, WHAT_EVENT), 0x80);
  EXPECT_EQ(st.readstatusreg(REG_ESR, WHAT_EVENT), 0);
  // Registers added to the fixed ones are numbered from 7, as the plain CState further down also
  // shows.
  EXPECT_EQ(st.GetSweeping(), 7);
  EXPECT_EQ(st.GetOpFanout(), 11);
  EXPECT_EQ(st.readstatusreg(REG_OPERATION, WHAT_ENABLE), 0);
  EXPECT_EQ(st.readstatusreg(REG_OPERATION, WHAT_PTRANSITION), 0xFFFF);
  EXPECT_EQ(st.readstatusreg(st.GetTrace(), WHAT_ENABLE), 0xFFFF);
  EXPECT_EQ(st.readstatusreg(REG_OPERATION_SUMMARY, WHAT_ENABLE), 0xFFFF);
  // An unknown selector (5) or register (40) reads as 0xFFFF. That is also a legal register value,
  // as the filter above shows, so a reader can't take it as a sure sign of an error. Only the
  // write reports failure separately, with -1.
  EXPECT_EQ(st.readstatusreg(REG_STB, 5), 0xFFFF);
  EXPECT_EQ(st.readstatusreg(40, WHAT_EVENT), 0xFFFF);
  EXPECT_EQ(st.setstatusreg(REG_ESR, 5, 1), -1);
}

TEST_F(StateTest, SweepingEventPropagatesToStatusByte) {
  // OPERation's enable is 0 after Init, so without this line the event would stop there and never
  // reach bit 0x80 of the status byte.
  st.setstatusreg(REG_OPERATION, WHAT_ENABLE, 8);
  st.setstatusbit(st.GetSweeping(), 0x0008, 1);
  EXPECT_EQ(st.readstatusreg(REG_OPERATION, WHAT_CONDITION), 0x0008);
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_CONDITION) & 0x80, 0x80);
  // With the service request enabled the status byte goes out with RQS.
  out.stbs.clear();
  st.setstatusreg(REG_STB, WHAT_ENABLE, 0x80);
  ASSERT_FALSE(out.stbs.empty());
  // 0xC0 is the OPERation summary 0x80 plus the request bit 0x40.
  EXPECT_EQ(out.stbs.back(), 0xC0);
  // Reading OPERation's event clears it and the summary bit, and so RQS.
  EXPECT_EQ(st.readstatusreg(REG_OPERATION, WHAT_EVENT), 0x0008);
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_CONDITION), 0);
  // A negative transition is not latched with the preset filters.
  st.setstatusbit(st.GetSweeping(), 0x0008, 0);
  EXPECT_EQ(st.readstatusreg(REG_OPERATION, WHAT_EVENT), 0);
}

TEST_F(StateTest, ServiceRequestFollowsTheEnable) {
  st.setstatusbit(REG_STB, kStbMessageAvailable, 1);
  // Nothing is enabled yet, so the byte goes out by the path that leaves the request bit alone.
  EXPECT_EQ(out.stbsLeave.back(), 0x10);
  out.stbs.clear();
  st.setstatusreg(REG_STB, WHAT_ENABLE, 0x10);
  // Enabling a bit that is already set raises the request at once, in a single report: 0x10 | 0x40
  // = 0x50.
  ASSERT_EQ(out.stbs.size(), 1u);
  EXPECT_EQ(out.stbs.back(), 0x50);
  // A change of a bit that is not enabled leaves the request as it is.
  st.write_err_queue(34, "x");
  // 0x54 is message available 0x10, the new error bit 0x04 and the request 0x40 still standing
  // from before.
  EXPECT_EQ(out.stbsLeave.back(), 0x54);
  st.setstatusbit(REG_STB, kStbMessageAvailable, 0);
  // The only enabled bit has gone, so the request goes with it and just the error bit 0x04
  // remains.
  EXPECT_EQ(out.stbs.back(), 0x04);
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_EVENT), 0x04);
  // Clearing the status byte's event clears it whole.
  st.setstatusreg(REG_STB, WHAT_EVENT, 0);
  // The error bit falls too, although nothing has read the queued error.
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_CONDITION), 0);
  EXPECT_EQ(out.stbs.back(), 0);
}

TEST_F(StateTest, TransitionFiltersDecideWhatLatches) {
  const REGISTER_TYPE ext = st.GetExtension();
  // The rising filter is 0x0009 and the falling one 0x0002. Setting 0x0003 therefore latches
  // 0x0003 & 0x0009 = 0x0001, and clearing it latches 0x0003 & 0x0002 = 0x0002. The read in
  // between removes the first event. Bit 0x0008 is in the rising filter for the fan-out step
  // below, whose summary arrives on that bit.
  st.setstatusreg(ext, WHAT_PTRANSITION, 0x0009);
  st.setstatusreg(ext, WHAT_NTRANSITION, 0x0002);
  st.setstatusbit(ext, 0x0003, 1);
  EXPECT_EQ(st.readstatusreg(ext, WHAT_EVENT), 0x0001);
  st.setstatusbit(ext, 0x0003, 0);
  EXPECT_EQ(st.readstatusreg(ext, WHAT_EVENT), 0x0002);
  // The fan-out register reaches the status byte through the extension register.
  st.setstatusbit(st.GetExtFanout(), 0x0100, 1);
  EXPECT_EQ(st.readstatusreg(ext, WHAT_CONDITION) & 0x0008, 0x0008);
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_CONDITION) & 0x01, 0x01);
  // Writing a condition only clears it.
  EXPECT_EQ(st.setstatusreg(ext, WHAT_CONDITION, 0x1234), 0);
  EXPECT_EQ(st.readstatusreg(ext, WHAT_CONDITION), 0);
}

TEST_F(StateTest, TraceEventReadClearsStatusByteBit) {
  st.setstatusbit(st.GetTrace(), 0x0040, 1);
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_EVENT) & 0x02, 0x02);
  // No condition bit is reset here: reading the trace event is enough to take summary bit 0x02
  // down.
  EXPECT_EQ(st.readstatusreg(st.GetTrace(), WHAT_EVENT), 0x0040);
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_EVENT) & 0x02, 0);
}

TEST_F(StateTest, ParallelPollAndIst) {
  // The individual status is 1 while the status byte and this enable have a bit in common. 0x04 is
  // the error bit, so queuing any error switches it, and the channel is told as well.
  st.setstatusreg(REG_PPR, WHAT_ENABLE, 0x04);
  EXPECT_EQ(st.ist(), 0);
  st.write_err_queue(11, "X");
  EXPECT_EQ(st.ist(), 1);
  EXPECT_EQ(out.lastIst, 1);
  EXPECT_EQ(st.readstatusreg(REG_PPR, WHAT_CONDITION) & 0xFF, st.readstatusreg(REG_STB, WHAT_CONDITION));
}

TEST_F(StateTest, ClsKeepsMessageAvailableAndEnables) {
  st.setstatusreg(REG_ESR, WHAT_ENABLE, 0x20);
  st.setstatusbit(REG_STB, kStbMessageAvailable, 1);
  st.write_err_queue(11, "X");
  // The error sets bit 0x20 in ESR, which is enabled and so raises the ESR summary, also 0x20, in
  // the status byte. The other two bits are message available 0x10 and error available 0x04.
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_CONDITION), 0x10 | 0x04 | 0x20);
  st.cls();
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_CONDITION), 0x10);
  EXPECT_EQ(st.read_err_queue_count(), 0);
  EXPECT_EQ(st.readstatusreg(REG_ESR, WHAT_ENABLE), 0x20);
}

TEST_F(StateTest, EsrBitPerErrorClass) {
  // The bits are those of IEEE 488.2: 0x20 command, 0x10 execution, 0x08 device and 0x04 query
  // error.
  struct Case {
    E_TYPE type;
    uint16_t bit;
  } cases[] = {{11, 0x20}, {34, 0x10}, {55, 0x04}, {48, 0x08}, {60, 0x08}};
  // Left unread, it would turn the first result into 0x80 | 0x20 = 0xA0. Each read in the loop
  // clears the register for the next case in the same way.
  st.readstatusreg(REG_ESR, WHAT_EVENT);  // the power-on event
  for (const Case& c : cases) {
    st.write_err_queue(c.type, "x");
    EXPECT_EQ(st.readstatusreg(REG_ESR, WHAT_EVENT), c.bit) << c.type;
  }
}

TEST_F(StateTest, QueueOverflowAndReadOrder) {
  // The queue holds 20 entries. The 21st write returns true and replaces the newest entry, text
  // "19", with the overflow error, so texts 0 to 18 come out first and -350 last.
  for (int i = 0; i < 21; ++i) {
    const bool overflow = st.write_err_queue(35, std::to_string(i).c_str());
    EXPECT_EQ(overflow, i >= 20);
  }
  EXPECT_EQ(st.read_err_queue_count(), 20);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(ReadErr(), "-222,\"Data out of range;" + std::to_string(i) + "\"");
  EXPECT_EQ(ReadErr(), "-350,\"Queue overflow\"");
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_CONDITION) & kStbErrorAvailable, 0);
  // Reading an empty queue is no failure: it gives the "No error" answer and the count stays 0.
  EXPECT_EQ(ReadErr(), "0,\"No error\"");
  EXPECT_EQ(st.read_err_queue_count(), 0);
  // Wrapping: the queue keeps working after the indexes went round.
  st.write_err_queue(34, "a");
  // Without a text the answer has no semicolon part.
  st.write_err_queue(34, nullptr);
  EXPECT_EQ(st.read_err_queue_count(), 2);
  EXPECT_EQ(ReadErr(), "-221,\"Settings conflict;a\"");
  // The error bit falls only with the last entry, not with the first read.
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_CONDITION) & kStbErrorAvailable, kStbErrorAvailable);
  EXPECT_EQ(ReadErr(), "-221,\"Settings conflict\"");
  EXPECT_EQ(st.readstatusreg(REG_STB, WHAT_CONDITION) & kStbErrorAvailable, 0);
}

TEST_F(StateTest, AnswerTooLongTakesNothing) {
  st.write_err_queue(34, "Not during scan");
  char buf[20];
  unsigned short tooLong = 0;
  // The whole answer takes 40 characters and the buffer 20. Nothing is cut: the length is 0, the
  // flag is set and the entry stays for a retry with more room.
  EXPECT_EQ(st.read_err_queue(buf, sizeof(buf), &tooLong), 0);
  EXPECT_EQ(tooLong, 1);
  EXPECT_EQ(st.read_err_queue_count(), 1);
}

TEST_F(StateTest, RegisterFormats) {
  // The binary form is the longest: 2 + 16 characters and the terminator, 19 of the 20 bytes.
  char t[20];
  ConvReg2String(5, SREG_ASCII, t);
  EXPECT_STREQ(t, "5");
  ConvReg2String(5, SREG_BINARY, t);
  EXPECT_STREQ(t, "#B0000000000000101");
  ConvReg2String(5, SREG_HEX, t);
  EXPECT_STREQ(t, "#H0005");
  ConvReg2String(0xBEEF, SREG_HEX, t);
  EXPECT_STREQ(t, "#HBEEF");
  // A format outside the known ones leaves an empty string.
  ConvReg2String(5, 3, t);
  EXPECT_STREQ(t, "");
}

TEST_F(StateTest, GeneralPurposeRegistersEndAtFifty) {
  CState plain;
  // Fifty registers can be added, numbered 7 to 56; after that the call returns -1.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(plain.AddGPRegister(1, REG_STB), 7 + i);
  EXPECT_EQ(plain.AddGPRegister(1, REG_STB), -1);
  EXPECT_EQ(plain.AddGPRegister(1, 99), -1);
}

// The requests through the signal path, answered into the output channel.
TEST_F(Sim, StatusRequestsAnswerThroughTheOutputChannel) {
  ASSERT_TRUE(sim::RunInProcess([] {
    CVN460State st;
    CFakeScpiOut out;
    st.SetScpiOut(&out);
    CSignalHandler::RegisterHandler(&st, os::current_process());
    st.RegisterCallback(os::current_process());
    st.ReadStatusRegister2ScpiOut(REG_ESR, WHAT_EVENT);
    st.WriteErrQueue(CError(35, 0, 0));
    st.WriteErrQueue(CError(34, 8, 0));
    st.WriteErrQueue(11, "FREQ:XYZ 5");
    st.ReadErrQueueCount2ScpiOut();
    st.ReadErrQueue2ScpiOut();
    st.ReadErrQueueAll2ScpiOut();
    st.ReadErrQueueAll2ScpiOut();
    st.SetRegQuery(SREG_HEX);
    // The last argument gives the order. With 1 the bits 0x3 are set before 0x1 is reset, leaving
    // 0x2; with 0, further down, 0x3 is reset before 0x1 is set, leaving 0x1.
    st.SetResetStatusBit(st.GetExtension(), 0x3, 0x1, 1);
    st.ReadStatExt2ScpiOut(WHAT_CONDITION);
    st.SetResetStatusBit(st.GetExtension(), 0x1, 0x3, 0);
    st.ReadStatExt2ScpiOut(WHAT_CONDITION);
    st.SetOpSweep(WHAT_ENABLE, 0x1234);
    st.ReadOpSweep2ScpiOut(WHAT_ENABLE);
    // The preset puts the enable written as 0x1234 back to 0xFFFF.
    st.StatusPreset();
    st.ReadOpSweep2ScpiOut(WHAT_ENABLE);
    st.ReadIst2ScpiOut();
    st.Cls();
    // The status object lives on this process's stack, so it is deregistered before the function
    // returns.
    CSignalHandler::DeRegisterHandler(&st);
    // Separate answers are joined by a semicolon, the entries of one read-all by a comma. ESR
    // reads 128 because the hex format is chosen only later.
    EXPECT_EQ(out.Answers(),
              "128;3;-222,\"Data out of range;\"\"\";"
              "-221,\"Settings conflict;Not during scan\",-113,\"Undefined header;FREQ:XYZ 5\";0,\"No error\";"
              "#H0002;#H0001;#H1234;#HFFFF;#H0000");
  }));
  // Every signal buffer the requests used must have been freed by now.
  EXPECT_EQ(os::live_buffers(), 0u);
}

// Requests from another process wait for the status object's process, in real time.
TEST(StateRealTime, RequestsFromTheInputProcessAreSerialised) {
  sim::Boot(false);
  CVN460State st;
  CFakeScpiOut out;
  st.SetScpiOut(&out);
  os::Pid srv = CSignalHandler::CreateGenericProcess(4096, 10, &st, "state");
  os::start(srv);
  ASSERT_TRUE(sim::RunInProcess([&] {
    // Five more than the queue holds, so the count must stay at 20 and the last entry read must be
    // the overflow.
    for (int i = 0; i < 25; ++i) st.WriteErrQueue(34, "x");
    st.ReadErrQueueCount2ScpiOut();
    st.ReadErrQueueAll2ScpiOut();
  }, 20, "input", 10'000'000));
  EXPECT_EQ(out.events.front(), "msg 20");
  EXPECT_EQ(out.events.back(), "contd -350,\"Queue overflow\"");
  CSignalHandler::DeRegisterHandler(&st);
  sim::Halt();
}

}  // namespace
