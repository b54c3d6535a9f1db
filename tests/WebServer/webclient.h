// A small HTTP client for the tests, and a receiver with its web server on a loopback port.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/os.h"

namespace webtest {

// Connects to 127.0.0.1:port, from the loopback address `from` if one is given (127.0.0.2 is
// another client for the server), with a receive buffer of `rcvbuf` bytes if one is given; -1 on
// failure.
int Connect(uint16_t port, const char* from = nullptr, int rcvbuf = 0);
// Sends every piece, pausing `pauseMs` between pieces, then reads until the server closes (or
// `timeoutMs` pass). Returns everything read.
std::string Exchange(uint16_t port, const std::vector<std::string>& pieces, int pauseMs = 0,
                     int timeoutMs = 15000, const char* from = nullptr);
std::string Get(uint16_t port, const std::string& path, const char* from = nullptr);
// Reads until the peer closes or timeoutMs pass; `reset` tells whether the connection ended with
// a reset rather than a close.
std::string ReadAll(int fd, int timeoutMs = 15000, bool* reset = nullptr);
bool SendAll(int fd, const std::string& data);

struct Response {
  std::string statusLine;
  std::string header;   // everything before the empty line, status line included
  std::string body;
  long long contentLength = -1;
  std::string contentType;
};
Response Parse(const std::string& raw);

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& cmd, int* status = nullptr);
bool HaveCurl();

// Boots the kernel in real time, sets up the file system and starts ose_websi on an ephemeral
// port of 127.0.0.1.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  uint16_t m_nPort = 0;
  os::Pid m_Server = 0;
  // Content of a file of the virtual file system.
  static std::string FileText(const char* name);
};

}  // namespace webtest
