#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Remote/rs232.h"
#include "serial/sccuart.h"
#include "support/sim.h"
#include "terminal.h"

namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30'000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using Client = serialtest::Terminal;

// A consumer of received data: its own process calls Recv.
class CConsumer : public CSignalHandler {};

// Records line errors in its own process.
class CErrorRecorder : public CSignalHandler {
 public:
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == SIG_RS232_ERROR) {
      std::lock_guard<std::mutex> l(mx);
      bits.push_back(static_cast<CRS232MessageEx*>(sig)->m_nBits);
      delete sig;
      return 1;
    }
    return CSignalHandler::Dispatcher(sig);
  }
  std::vector<uint32_t> Bits() {
    std::lock_guard<std::mutex> l(mx);
    return bits;
  }
  std::mutex mx;
  std::vector<uint32_t> bits;
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

class RS232Test : public ::testing::Test {
 protected:
  void Start(bool virtualTime) {
    sim::Boot(virtualTime);
    if (virtualTime) os::free_run(true);
    ASSERT_EQ(serial::configure({}), "");
    client = std::make_unique<Client>(serial::path());
    ASSERT_GE(client->fd(), 0);
  }
  void TearDown() override {
    if (link) {
      ASSERT_TRUE(sim::RunInProcess([&] { link.reset(); }));
    }
    client.reset();
    sim::Halt();
    serial::reset();
  }
  void OpenLink() {
    link = std::make_unique<CRS232>();
    long r = -1;
    ASSERT_TRUE(sim::RunInProcess([&] { r = link->Open("SCCUART", 1, 9600, 0, 0, 1, 0, 10, 0, 0); }));
    ASSERT_EQ(r, 0);
  }
  // A consumer process that collects everything Recv returns, reading only while `reading`.
  void StartConsumer(long max = 2048) {
    sim::Spawn([this, max] {
      CSignalHandler::RegisterHandler(&consumer, os::current_process());
      link->SetRxProcess(&consumer);
      registered = true;
      std::vector<unsigned char> buf(static_cast<size_t>(max));
      for (;;) {
        while (!reading) os::delay(5);
        long n = link->Recv(buf.data(), max);
        std::lock_guard<std::mutex> l(mx);
        chunks.push_back(n);
        received.append(reinterpret_cast<char*>(buf.data()), size_t(n));
      }
    }, 10, "consumer");
    ASSERT_TRUE(WaitFor([this] { return registered.load(); }));
  }
  std::string Received() {
    std::lock_guard<std::mutex> l(mx);
    return received;
  }
  void StartErrorRecorder() {
    os::Pid pid = CSignalHandler::CreateGenericProcess(2000, 8, &errors, "errors");
    os::start(pid);
    link->SetErrorProcess(&errors);
  }
  // Sends each text as one message from a producer process.
  void Send(const std::vector<std::string>& texts, bool escaped = false) {
    ASSERT_TRUE(sim::RunInProcess([&] {
      for (const std::string& t : texts) {
        CRS232MessageTx* m = link->TxAlloc();
        ASSERT_NE(m, nullptr);
        m->Append(reinterpret_cast<const uint8_t*>(t.data()), uint32_t(t.size()));
        m->m_bEscaped = escaped;
        link->Write(m);
      }
    }, 15, "producer", 60'000'000));
  }

  std::unique_ptr<Client> client;
  std::unique_ptr<CRS232> link;
  CConsumer consumer;
  CErrorRecorder errors;
  std::atomic<bool> registered{false};
  std::atomic<bool> reading{true};
  std::mutex mx;
  std::string received;
  std::vector<long> chunks;
};

TEST(RS232Table, BaudRates) {
  const long expected[] = {150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  for (long i = 0; i < 11; ++i) EXPECT_EQ(CRS232::ConvBaudRateEnum(i), expected[i]);
  EXPECT_EQ(CRS232::ConvBaudRateEnum(11), -1);
  EXPECT_EQ(CRS232::ConvBaudRateEnum(-1), -1);
}

TEST(RS232Message, EscapingDoublesControlBytesOnly) {
  sim::Boot(true);
  ASSERT_TRUE(sim::RunInProcess([] {
    auto* m = new CRS232MessageTx();
    const std::string in = Bytes({0x0A, 0x7D, 0x41, 0x00, 0x1F, 0x20, 0x7E});
    EXPECT_EQ(m->Append(reinterpret_cast<const uint8_t*>(in.data()), uint32_t(in.size())), in.size());
    m->Escape();
    EXPECT_TRUE(m->m_bEscaped);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m->m_aData), m->m_nLength),
              Bytes({0x7D, 0x2A, 0x7D, 0x5D, 0x41, 0x7D, 0x20, 0x7D, 0x3F, 0x20, 0x7E}));
    // A full message of control bytes fits the data area escaped.
    m->Reset();
    std::string ctl(CRS232MessageTx::kCapacity + 10, '\x01');
    EXPECT_EQ(m->Append(reinterpret_cast<const uint8_t*>(ctl.data()), uint32_t(ctl.size())),
              CRS232MessageTx::kCapacity);
    EXPECT_TRUE(m->Full());
    m->Escape();
    EXPECT_EQ(m->m_nLength, 2 * CRS232MessageTx::kCapacity);
    delete m;
  }));
  sim::Halt();
}

class RS232RealTime : public RS232Test {
 protected:
  void SetUp() override { Start(false); }
};

TEST_F(RS232RealTime, OpenRefusesWhatIsNotThere) {
  long r[3] = {0, 0, 0};
  CRS232 a, b, c;
  ASSERT_TRUE(sim::RunInProcess([&] {
    r[0] = a.Open("SMCUART", 1, 9600, 0, 0, 1, 0, 10, 0, 0);
    r[1] = b.Open("SCCUART", 2, 9600, 0, 0, 1, 0, 10, 0, 0);
    r[2] = c.Open("SCCUART", 1, 12345, 0, 0, 1, 0, 10, 0, 0);
  }));
  EXPECT_EQ(r[0], -1);
  EXPECT_EQ(r[1], -1);
  EXPECT_EQ(r[2], -1);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(os::find_process("RS232Send"), 0u);
  EXPECT_EQ(os::find_process("RS232Receive"), 0u);
  // The refused open left the unit free for the next.
  OpenLink();
  EXPECT_TRUE(link->IsOpen());
}

TEST_F(RS232RealTime, LineSettingsReachThePort) {
  OpenLink();
  serial::LineSettings s = serial::line();
  EXPECT_EQ(s.baud, 9600);
  EXPECT_EQ(s.dataBits, 8);
  EXPECT_EQ(s.stopBits, 1);
  EXPECT_EQ(s.parity, 'N');
  EXPECT_EQ(s.handshake, 0);
  long r = -1;
  ASSERT_TRUE(sim::RunInProcess([&] { r = link->ChangeModes(19200, 2, 1, 0); }));
  ASSERT_EQ(r, 0);
  s = serial::line();
  EXPECT_EQ(s.baud, 19200);
  EXPECT_EQ(s.dataBits, 7);
  EXPECT_EQ(s.stopBits, 2);
  EXPECT_EQ(s.parity, 'E');
  termios t{};
  ASSERT_EQ(::tcgetattr(client->fd(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), speed_t(B19200));
  // Handshake codes as the driver knows them.
  const long cases[][2] = {{0, 0}, {2, 2}, {3, 4}, {9, 3}};
  for (const auto& c : cases) {
    ASSERT_TRUE(sim::RunInProcess([&] { r = link->SetSerialParameters(9600, 1, 0, 1, c[0], 10, 0, 13); }));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(serial::line().handshake, c[1]);
    EXPECT_EQ(serial::line().parity, 'O');
  }
  ASSERT_TRUE(sim::RunInProcess([&] { r = link->SetSerialParameters(1000, 0, 0, 1, 0, 10, 0, 0); }));
  EXPECT_EQ(r, -1);
  // After the mode change the line still carries data both ways.
  StartConsumer();
  client->Write("*IDN?\n");
  EXPECT_TRUE(WaitFor([this] { return Received() == "*IDN?\n"; }));
  Send({"KZ720\r\n"});
  EXPECT_EQ(client->Read(7), "KZ720\r\n");
}

TEST_F(RS232RealTime, BlocksArriveWholeAndRecvTakesWhatIsQueued) {
  OpenLink();
  reading = false;
  StartConsumer();
  std::string block(100, 'a');
  client->Write(block);
  ASSERT_TRUE(WaitFor([this] { return link->FreeRxUnits() == CRS232::kPoolUnits - 1; }));
  std::string more;
  for (int i = 0; i < 250; ++i) more.push_back(char('0' + i % 10));
  client->Write(more);
  ASSERT_TRUE(WaitFor([this] { return link->FreeRxUnits() == CRS232::kPoolUnits - 4; }));
  reading = true;
  ASSERT_TRUE(WaitFor([this] { return Received().size() == 350; }));
  EXPECT_EQ(Received(), block + more);
  std::lock_guard<std::mutex> l(mx);
  EXPECT_EQ(chunks.front(), 350);  // everything queued at once
}

TEST_F(RS232RealTime, WhatArrivesBeforeTheConsumerIsKept) {
  OpenLink();
  client->Write("FREQ 77 MHz\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StartConsumer();
  ASSERT_TRUE(WaitFor([this] { return Received() == "FREQ 77 MHz\n"; }));
}

TEST_F(RS232RealTime, RecvKeepsWhatDoesNotFit) {
  OpenLink();
  reading = false;
  StartConsumer(30);
  std::string text;
  for (int i = 0; i < 95; ++i) text.push_back(char('A' + i % 26));
  client->Write(text);
  ASSERT_TRUE(WaitFor([this] { return link->FreeRxUnits() < CRS232::kPoolUnits; }));
  reading = true;
  ASSERT_TRUE(WaitFor([this] { return Received().size() == 95; }));
  EXPECT_EQ(Received(), text);
  std::lock_guard<std::mutex> l(mx);
  EXPECT_EQ(chunks, (std::vector<long>{30, 30, 30, 5}));
}

TEST_F(RS232RealTime, ByteEscapingBothWays) {
  OpenLink();
  StartConsumer();
  link->SetByteEscaping(true);
  EXPECT_TRUE(link->GetByteEscaping());
  Send({Bytes({0x0A, 0x7D, 0x41})});
  EXPECT_EQ(client->Read(5), Bytes({0x7D, 0x2A, 0x7D, 0x5D, 0x41}));
  // Terminators are marked as escaped already and go out as they are.
  Send({"\r\n"}, true);
  EXPECT_EQ(client->Read(2), "\r\n");
  // The escape byte may end one block and its partner start the next.
  client->Write(Bytes({0x7D, 0x2A, 0x7D}));
  ASSERT_TRUE(WaitFor([this] { return Received().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  client->Write(Bytes({0x5D, 0x41}));
  ASSERT_TRUE(WaitFor([this] { return Received().size() == 3; }));
  EXPECT_EQ(Received(), Bytes({0x0A, 0x7D, 0x41}));
  // Off again: bytes pass unchanged, and a switch forgets a half escape.
  client->Write(Bytes({0x7D}));
  ASSERT_TRUE(WaitFor([this] { return link->GetEscapePending(); }));
  link->SetByteEscaping(false);
  EXPECT_FALSE(link->GetEscapePending());
  client->Write(Bytes({0x41, 0x0A}));
  Send({Bytes({0x0A, 0x7D})});
  EXPECT_EQ(client->Read(2), Bytes({0x0A, 0x7D}));
  ASSERT_TRUE(WaitFor([this] { return Received().size() == 5; }));
  EXPECT_EQ(Received().substr(3), Bytes({0x41, 0x0A}));
}

TEST_F(RS232RealTime, AFastPeerIsHeldBackAndLosesNothing) {
  OpenLink();
  StartErrorRecorder();
  reading = false;
  StartConsumer();
  std::string text;
  for (int i = 0; i < 9000; ++i) text.push_back(char('a' + (i * 7) % 26));
  std::thread writer([&] { client->Write(text); });
  // With 38 or more messages unread the link holds the peer back.
  ASSERT_TRUE(WaitFor([this] { return link->GetFlowStopped(); }));
  EXPECT_LE(link->FreeRxUnits(), CRS232::kFlowStop);
  EXPECT_EQ(serial::line().handshake, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(link->GetFlowStopped());
  reading = true;
  ASSERT_TRUE(WaitFor([&] { return Received().size() == text.size(); }));
  writer.join();
  EXPECT_EQ(Received(), text);
  EXPECT_FALSE(link->GetFlowStopped());
  EXPECT_EQ(serial::line().handshake, 0);
  EXPECT_TRUE(errors.Bits().empty());  // nothing was dropped as an overrun
  EXPECT_EQ(link->FreeRxUnits(), CRS232::kPoolUnits);
}

TEST_F(RS232RealTime, LineErrorsReachEveryErrorHandler) {
  OpenLink();
  StartErrorRecorder();
  serial::inject_line_error(kSccParityError);
  serial::inject_line_error(kSccFramingError);
  ASSERT_TRUE(WaitFor([this] { return errors.Bits().size() == 2; }));
  EXPECT_EQ(errors.Bits(), (std::vector<uint32_t>{kSccParityError, kSccFramingError}));
  EXPECT_EQ(link->GetErrorCount(), 2u);
  EXPECT_EQ(link->GetLastError(), kSccFramingError);
}

TEST_F(RS232RealTime, AStalledPeerNeverHoldsTheSenderForGood) {
  OpenLink();
  // Nobody reads: the port fills, the driver's buffer fills, the send process waits.
  std::vector<std::string> texts(50, std::string(1661, 'x'));
  Send(texts);
  ASSERT_TRUE(WaitFor([this] { return link->FreeTxUnits() < 30; }));
  // What is still queued for the send process goes when the queue is cleared.
  const int before = link->FreeTxUnits();
  ASSERT_TRUE(sim::RunInProcess([&] { link->ClearTxQueue(); }));
  ASSERT_TRUE(WaitFor([&] { return link->FreeTxUnits() > before + 10; }));
  // The rest is dropped once the line has taken nothing for a while; later output flows again.
  ASSERT_TRUE(WaitFor([this] { return link->FreeTxUnits() == CRS232::kPoolUnits; }));
  // Whether the port took the driver's last messages in the end depends on how the host's
  // terminal buffers: each message handed to the driver was either read or dropped, whole.
  std::string old = client->Read(size_t(-1), 200);
  EXPECT_LT(old.size(), texts.size() * 1661);
  EXPECT_EQ((old.size() + serial::dropped_output_bytes()) % 1661, 0u);
  EXPECT_GT(old.size() + serial::dropped_output_bytes(), 0u);
  Send({"after\r\n"});
  EXPECT_EQ(client->Read(7), "after\r\n");
}

// Once the line has stalled (output dropped, nothing taken since), what comes is dropped at once
// instead of waiting out the stall time of its own: 50 full messages pass in well under one
// stall time (one at a time they took 2 s for every driver buffer of them, 20 s in all). A line
// read again carries output again.
TEST_F(RS232RealTime, AStalledLineDropsWhatComesAtOnce) {
  OpenLink();
  const std::vector<std::string> texts(50, std::string(1661, 'z'));
  Send(texts);
  ASSERT_TRUE(WaitFor([] { return serial::dropped_output_bytes() > 0; })) << "the line never stalled";
  ASSERT_TRUE(WaitFor([this] { return link->FreeTxUnits() == CRS232::kPoolUnits; })) << "the first 50 never went";
  const uint64_t before = serial::dropped_output_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  Send(texts);
  ASSERT_TRUE(WaitFor([this] { return link->FreeTxUnits() == CRS232::kPoolUnits; })) << "the second 50 never went";
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(serial::dropped_output_bytes() - before, texts.size() * 1661);
  EXPECT_LT(took, std::chrono::milliseconds(serial::kStallMs)) << "the stalled line held output back";
  client->Read(size_t(-1), 200);
  Send({"after\r\n"});
  EXPECT_EQ(client->Read(7), "after\r\n");
}

TEST_F(RS232RealTime, CloseGivesBackWhatTheDriverHeld) {
  OpenLink();
  // Nobody reads: the driver holds some, the send process waits with the rest queued.
  std::vector<std::string> texts(50, std::string(1661, 'y'));
  Send(texts);
  ASSERT_TRUE(WaitFor([this] { return link->FreeTxUnits() < 30; }));
  long r = -1;
  ASSERT_TRUE(sim::RunInProcess([&] { r = link->Close(); }));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(link->FreeTxUnits(), CRS232::kPoolUnits);
  EXPECT_FALSE(link->IsOpen());
  EXPECT_EQ(os::find_process("RS232Send"), 0u);
  EXPECT_EQ(os::find_process("SCCUART"), 0u);
  // Open again on the same port.
  ASSERT_TRUE(sim::RunInProcess([&] { r = link->Open("SCCUART", 1, 9600, 0, 0, 1, 0, 10, 0, 0); }));
  EXPECT_EQ(r, 0);
  client->Read(size_t(-1), 100);
  Send({"again"});
  EXPECT_EQ(client->Read(5), "again");
}

class RS232VirtualTime : public RS232Test {
 protected:
  void SetUp() override { Start(true); }
};

TEST_F(RS232VirtualTime, ExchangesCommandsAndReplies) {
  OpenLink();
  StartConsumer();
  client->Write("FREQ 100 MHz\n");
  ASSERT_TRUE(WaitFor([this] { return Received() == "FREQ 100 MHz\n"; }));
  Send({std::string(1661, 'r'), std::string(339, 'r'), "\r\n"});
  EXPECT_EQ(client->Read(2002), std::string(2000, 'r') + "\r\n");
}

}  // namespace
