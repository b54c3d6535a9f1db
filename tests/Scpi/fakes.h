// Recording stand-ins for the output channel and the command actions of a session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Scpi/remoteaction.h"
#include "Remote/scpiout.h"

namespace kztest {

// Calls become text lines in events, and tests compare that whole list, so both the wording and
// the order are part of what they check. Status bytes and the IST value are kept apart and do not
// show up among the events.
class CFakeScpiOut : public CScpiOut {
 public:
  void Abort() override { events.push_back("abort"); }
  void QueryCmnd() override { events.push_back("query"); }
  void EndOfString() override { events.push_back("eos"); }
  // The length bounds the copy, so the text needs no terminating zero. "msg" begins an answer part
  // and "contd" extends it; Answers relies on these two prefixes.
  void Message(const char* text, long length) override { events.push_back("msg " + std::string(text, length)); }
  void MessageContd(const char* text, long length) override {
    events.push_back("contd " + std::string(text, length));
  }
  // The code is written in hex without leading zeros, with "?" for a query: code 0xA4 gives
  // "processed A4?" or "processed A4".
  void CmdProcessed(COMMAND_MODE_TYPE code, unsigned char query) override {
    events.push_back("processed " + Hex(code) + (query ? "?" : ""));
  }
  void ReadStatusbyte() override { events.push_back("poll"); }
  void SetStatusbyte(long stb) override { stbs.push_back(stb); }
  void SetStatusbyteLeaveRsv(long stb) override { stbsLeave.push_back(stb); }
  void SetIst(long ist) override { lastIst = ist; }

  // A 32-bit value takes at most eight digits and the terminator, so sixteen bytes are enough.
  static std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof(b), "%X", v);
    return b;
  }
  // The answers of message parts joined as the transport would: parts by ";".
  std::string Answers() const {
    std::string s;
    for (const std::string& e : events) {
      // rfind at position 0 tests for the prefix, and substr(4) drops its four characters. The ";"
      // goes in only once text has been collected; continued text is joined without one.
      if (e.rfind("msg ", 0) == 0) s += (s.empty() ? "" : ";") + e.substr(4);
      if (e.rfind("contd ", 0) == 0) s += e.substr(6);
    }
    return s;
  }

  std::vector<std::string> events;
  std::vector<long> stbs, stbsLeave;
  long lastIst = -1;
};

// Records every action call as one line; a code listed in failCodes fails with failWith.
class CFakeActions : public CRemoteAction {
 public:
  void CharacterAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, uint8_t cls, uint32_t value,
                       uint8_t query, char terminator, CError& error) override {
    // The text is value/class: FREQ MIN is logged as "char A4 #1 1/0 tLF".
    Log("char", code, suffixes, item, std::to_string(value) + "/" + std::to_string(cls), query, terminator, error);
  }
  // Returns 1 while bytes of the block are still to come, 0 when it is complete and 2 when it is
  // complete but refused. The caller's pointer and count are moved on, so parsing resumes right
  // behind the block.
  long BlockAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char** data, uint16_t* available,
                   long length, uint8_t query, short continuation, CError& error) override {
    // A first call starts a new block; a continuation keeps the remaining length and the text
    // gathered so far.
    if (!continuation) {
      blockLeft = length;
      blockText.clear();
    }
    // Stops at the end of the chunk or of the block, whichever comes first: of "abcde;*CLS" with
    // length 5 the ";*CLS" is left for the parser.
    while (*available && blockLeft > 0) {
      blockText.push_back(**data);
      ++*data;
      --*available;
      --blockLeft;
    }
    if (blockLeft > 0) return 1;
    // Logged once, on completion, so a block split over chunks gives the same line as one in a
    // single piece.
    Log("block", code, suffixes, item, blockText, query, 0, error);
    return error.IsError() ? 2 : 0;
  }
  void StringAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text, uint8_t query,
                    char terminator, CError& error) override {
    Log("string", code, suffixes, item, text, query, terminator, error);
  }
  void NameAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text, uint8_t query,
                  char terminator, CError& error) override {
    Log("name", code, suffixes, item, text, query, terminator, error);
  }
  void NoDataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint8_t query, CError& error) override {
    // Item 0 and an empty text are left out of the line, which becomes "nodata A4 ?" for FREQ?.
    Log("nodata", code, suffixes, 0, "", query, 0, error);
  }
  void ExpressionAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text, uint8_t query,
                        char terminator, CError& error) override {
    Log("expr", code, suffixes, item, text, query, terminator, error);
  }
  void DataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* mantissa, short exponent,
                  short suffixExponent, uint8_t query, char terminator, CError& error) override {
    // The number's own exponent and that of its unit stay apart: 1.5E3 KHZ gives "1.5e3u3".
    Log("data", code, suffixes, item,
        std::string(mantissa) + "e" + std::to_string(exponent) + "u" + std::to_string(suffixExponent), query,
        terminator, error);
  }
  uint16_t GetNumSuff(uint16_t*, COMMAND_MODE_TYPE, CError& error) override {
    error = CError();
    return 1;
  }
  // A commit error set by a test is handed out once and then cleared, so the next message commits
  // without it. The commits counter goes up either way.
  CError sendParameter() override {
    ++commits;
    CError e = commitError;
    commitError = CError();
    return e;
  }

  // Builds the line in a fixed order and leaves out what is zero or empty: kind, code, item, text,
  // "?", terminator, suffixes. Expected lines in the parser tests depend on this format.
  void Log(const char* kind, COMMAND_MODE_TYPE code, const uint16_t* suffixes, uint16_t item, const std::string& text,
           uint8_t query, char terminator, CError& error) {
    std::string s = std::string(kind) + " " + CFakeScpiOut::Hex(code);
    if (item) s += " #" + std::to_string(item);
    if (!text.empty()) s += " " + text;
    if (query) s += " ?";
    if (terminator) s += std::string(" t") + (terminator == '\n' ? std::string("LF") : std::string(1, terminator));
    bool all1 = true;
    std::string suff;
    // The suffixes end at the first 0, or after ten.
    for (int i = 0; i < 10 && suffixes[i]; ++i) {
      suff += (i ? "." : "") + std::to_string(suffixes[i]);
      all1 = all1 && suffixes[i] == 1;
    }
    // Suffixes are shown once one of them differs from 1, and then the whole row: ROUT2:CLOS gives
    // " s2.1", while plain headers stay short.
    if (!all1) s += " s" + suff;
    calls.push_back(s);
    // The failure is set after the call is recorded, so a refused command still appears in calls.
    for (uint32_t c : failCodes)
      if (c == code) error = failWith;
  }

  std::vector<std::string> calls;
  std::vector<uint32_t> failCodes;
  CError failWith{35, 0, 0};
  CError commitError;
  int commits = 0;
  // Bytes still missing from the current block; it has to outlive a single BlockAction call.
  long blockLeft = 0;
  std::string blockText;
};

}  // namespace kztest
