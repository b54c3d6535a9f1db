// The SCPI server of the receiver in a program of its own, for the session benchmark and the
// session soak: kernel in real time, data container in the root process, the SCPI listener on a
// port the host picks, and a small action object that answers *IDN? and FREQ?, takes FREQ, and
// answers SYST:VERS? with a long text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "OSLayer/timesrv.h"
#include "Remote/listen.h"
#include "Scpi/remoteaction.h"
#include "MeasuredData/sensfunc.h"
#include "Remote/socketscpiremote.h"
#include "benchhost.h"
#include "board/board.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"
#include "inet/inet.h"

namespace scpiserver {

class CServerAction : public CRemoteAction {
 public:
  void CharacterAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, uint8_t, uint32_t, uint8_t, char, CError&) override {}
  long BlockAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char** data, uint16_t* available, long, uint8_t, short,
                   CError&) override {
    *data += *available;
    *available = 0;
    return 0;
  }
  void StringAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override {}
  void NameAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override {}
  void ExpressionAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override {}
  void NoDataAction(COMMAND_MODE_TYPE code, uint16_t*, uint8_t query, CError&) override {
    if (!query) return;
    if (code == 0x4) Answer("KZ720,bench");
    else if (code == 0xA4) Answer(std::to_string(m_pDataContainer->getFrequency()));
    else if (code == 0x1D) Answer(std::string(4000, 'v'));
  }
  void DataAction(COMMAND_MODE_TYPE code, uint16_t*, uint16_t, char* mantissa, short exponent, short suffix, uint8_t,
                  char, CError&) override {
    if (code == 0xA4)
      m_pRemote->getParameter()->setFrequency(
          static_cast<uint32_t>(std::strtod(mantissa, nullptr) * std::pow(10.0, exponent + suffix)));
  }
  uint16_t GetNumSuff(uint16_t*, COMMAND_MODE_TYPE, CError& error) override {
    error = CError();
    return 1;
  }

 private:
  void Answer(const std::string& s) { m_pScpiOut->Message(s.data(), static_cast<long>(s.size())); }
};

inline CRemoteAction* NewServerAction() { return new CServerAction; }

// Boots the kernel and starts the server; returns the host port of the SCPI listener.
inline uint16_t Start() {
  kzbench::Boot();
  board::init();
  CSocketScpiRemote::SetActionFactory(&NewServerAction);
  static std::atomic<bool> ready{false};
  static CListen listen;
  const os::Pid root = os::create_process_fn(
      os::ProcType::Prioritized, "Root",
      [] {
        CTimeout::SetTimebase(board::bus_clock() / 4);
        CTimeSrv::m_nSysclk = uint32_t(board::cpm_clock() / 1000);
        TimeServer.Init();
        pTimeServer = &TimeServer;
        BringUpSensFunc();
        auto* dc = new CDataContainer;
        dc->SetRemoteFactory(CRemote::GetFactory());
        dc->Init(0);
        dc->StartupComplete();
        listen.Init(dc, 5555, 0, 0);
        ready = true;
        CSignalHandler::GenericMainloop();
      },
      CListen::kPrio);
  os::start(root);
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return inet::host_port(5555);
}

using kzbench::Connect;
using kzbench::RoundTrip;

// A field of /proc/self/status in kB (or a count), 0 when missing.
inline long Status(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return 0;
}

}  // namespace scpiserver
