// Exchanges of a client with a SCPI session as tables, whatever carries them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace acttest {

using Lines = std::vector<std::string>;

// Queue entries of a set refused at the commit by an element's limits.
inline const char kTooHigh[] = "-222,\"Data out of range;Value too high\"";
inline const char kTooLow[] = "-222,\"Data out of range;Value too low\"";

// One exchange: setup is sent first (its answers are dropped, its errors stay queued), then
// sent; reply is what the sent message answers, errors what the error queue holds afterwards.
struct Exchange {
  std::string setup;
  std::string sent;
  std::string reply;
  Lines errors;
};

// What an exchange needs of a session, whatever carries it.
class CScpiChannel {
 public:
  virtual ~CScpiChannel() = default;
  // The answers of one program message, joined by ";".
  virtual std::string Send(const std::string& text) = 0;
  // Every entry of the error queue, oldest first; the queue is empty afterwards.
  virtual Lines Errors() = 0;
};

// A block refused by its command ends the message; the entry carries no text of the unit.
inline const char kInvalidBlock[] = "-161,\"Invalid block data;\"\"\"";

// A definite-length block holding the bytes.
inline std::string Block(const std::string& bytes) {
  const std::string n = std::to_string(bytes.size());
  return "#" + std::to_string(n.size()) + n + bytes;
}

// Runs each exchange through the channel and compares.
inline void RunTable(CScpiChannel& channel, const std::vector<Exchange>& table) {
  for (const Exchange& x : table) {
    if (!x.setup.empty()) {
      channel.Send(x.setup.back() == '\n' ? x.setup : x.setup + "\n");
    }
    EXPECT_EQ(channel.Send(x.sent), x.reply) << x.sent;
    EXPECT_EQ(channel.Errors(), x.errors) << x.sent;
  }
}

}  // namespace acttest
