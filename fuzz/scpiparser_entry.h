// One run of the SCPI scanner and parser on arbitrary bytes, shared by the libFuzzer target and
// the test that replays the seed corpus. The bytes are parsed once whole and once cut into
// chunks (the size comes from the first byte): both runs must do exactly the same. Numbers go
// through the integer conversions and expressions through the channel-list parser on the way.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Scpi/expression.h"
#include "Scpi/parser.h"
#include "Scpi/scpihelp.h"
#include "Remote/state.h"
#include "kernel/os.h"

namespace kzfuzz {

// Turns a run of the parser into one string that can be compared with another run. ParseTrace sets
// up a fresh CParser with a CScpiRecorder for its output and a CActionRecorder for its commands.
// Both append to the same m_Log, so the order between output and actions counts as well. The error
// queue is read after the last chunk and added to the end. ScpiParserOne builds this trace twice
// from the same text and aborts when the two differ.
constexpr size_t SCPI_MAX = 131072;   // past the parser's slice of 65,535 bytes

// Each callback leaves a one-letter mark in the log. MessageContd leaves none, so a message
// delivered in several pieces reads the same as one delivered at once.
class CScpiRecorder : public CScpiOut {
 public:
  void Abort() override { m_Log += "A"; }
  void QueryCmnd() override { m_Log += "Q"; }
  void EndOfString() override { m_Log += "E\n"; }
  void Message(const char* text, long length) override { m_Log.append("M").append(text, length); }
  void MessageContd(const char* text, long length) override { m_Log.append(text, length); }
  void CmdProcessed(COMMAND_MODE_TYPE code, unsigned char query) override {
    m_Log += "P" + std::to_string(code) + (query ? "?" : "");
  }
  void ReadStatusbyte() override { m_Log += "S"; }
  void SetStatusbyte(long) override {}
  void SetStatusbyteLeaveRsv(long) override {}
  std::string m_Log;
};

// Besides logging, some actions return errors on fixed conditions, so the parser's error paths run
// too. The conditions depend only on the input and the count of calls, which keeps both runs
// comparable.
class CActionRecorder : public CRemoteAction {
 public:
  explicit CActionRecorder(std::string& log) : m_Log(log) {}
  void CharacterAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, uint8_t cls, uint32_t value,
                       uint8_t query, char terminator, CError& error) override {
    Unit("C", code, suffixes, item, std::to_string(value) + "/" + std::to_string(cls), terminator);
  }
  uint16_t GetNumSuff(uint16_t*, COMMAND_MODE_TYPE, CError& error) override {
    error = CError();
    return 1;
  }
  long BlockAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char** data, uint16_t* available,
                   long length, uint8_t query, short continuation, CError& error) override {
    // Only the first call of a block sets the count; continuation calls go on with what the
    // previous chunk left.
    if (!continuation) m_nLeft = length;
    if (!continuation && *available && **data == 'X') {
      error = CError(28, 0, 0);
      return 2;
    }
    // An indefinite block runs up to the line feed, which stays for the parser.
    while (*available && (length ? m_nLeft > 0 : **data != '\n')) {
      ++*data;
      --*available;
      --m_nLeft;
    }
    // 1 asks for more data, 0 ends the block. With length 5 and 3 bytes available, m_nLeft falls
    // to 2 and 1 is returned; the next call takes 2 more and logs the unit. With length 0, running
    // out of bytes before a line feed returns 1.
    if (length ? m_nLeft > 0 : *available == 0) return 1;
    Unit("B", code, suffixes, item, std::to_string(length), 0);
    return 0;
  }
  void StringAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text, uint8_t query,
                    char terminator, CError& error) override {
    Unit("T", code, suffixes, item, text, terminator);
  }
  void NameAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text, uint8_t query,
                  char terminator, CError& error) override {
    Unit("N", code, suffixes, item, text, terminator);
  }
  void NoDataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint8_t query, CError& error) override {
    Unit("0", code, suffixes, 0, "", 0);
    // 3600000000 does not fit into int32_t and arrives as -694967296.
    if (code == 0x35) error = CError(34, 59, static_cast<int32_t>(3600000000u));
  }
  // Parses the same text under two sets of limits: one dimension from 0 to 99, then two dimensions
  // from 1 to 12 each. Both counts and error types are logged, but only the first error goes back
  // to the parser.
  void ExpressionAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text, uint8_t query,
                        char terminator, CError& error) override {
    CMultiDim lo, hi, lo2, hi2;
    lo.Add(0);
    hi.Add(99);
    lo2.Add(1);
    lo2.Add(1);
    hi2.Add(12);
    hi2.Add(12);
    std::string copy(text);
    CError e1, e2;
    m_Antennas.ParseExpr(copy.data(), lo, hi, e1);
    // ParseExpr gets a writable buffer, so the second parse starts from a fresh copy.
    copy = text;
    m_Crosspoints.ParseExpr(copy.data(), lo2, hi2, e2);
    for (int i = 0; i < m_Antennas.GetCount(); ++i)
      if (m_Antennas.GetChannel(i)[0] < 0 || m_Antennas.GetChannel(i)[0] > 99) std::abort();
    Unit("X", code, suffixes, item,
         std::to_string(m_Antennas.GetCount()) + "/" + std::to_string(e1.m_nType) + "," +
             std::to_string(m_Crosspoints.GetCount()) + "/" + std::to_string(e2.m_nType),
         terminator);
    error = e1;
  }
  void DataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* mantissa, short exponent,
                  short suffixExponent, uint8_t query, char terminator, CError& error) override {
    char digits[84];
    uint64_t v64 = 0;
    uint32_t v32 = 0;
    int r = cnvt_float_int(digits, mantissa, static_cast<short>(exponent + suffixExponent));
    // Both conversions run on the same digits and share one result: 64-bit code times ten plus
    // 32-bit code, so 1 and 2 give 12. A nonzero result becomes the error below.
    if (r == 0) r = ascbin64(digits, &v64) * 10 + ascbin32(digits, &v32);
    Unit("D", code, suffixes, item, std::string(mantissa) + "e" + std::to_string(exponent) + "=" + std::to_string(r),
         terminator);
    if (r != 0) error = CError(35, 3, 0);
  }
  // Calls 7, 14 and so on fail. The count starts at zero with each recorder, so both runs fail at
  // the same commits.
  CError sendParameter() override { return ++m_nCommits % 7 == 0 ? CError(35, 2, 0) : CError(); }

 private:
  // Suffixes end at the first zero or after ten. Kind T, code 12, item 0, text abc, suffixes 2 and
  // 1 and terminator ; give T12#0[abc].2.1; in the log.
  void Unit(const char* kind, COMMAND_MODE_TYPE code, const uint16_t* suffixes, uint16_t item, const std::string& text,
            char terminator) {
    m_Log += kind + std::to_string(code) + "#" + std::to_string(item) + "[" + text + "]";
    for (int i = 0; i < 10 && suffixes[i]; ++i) m_Log += "." + std::to_string(suffixes[i]);
    if (terminator) m_Log += terminator;
  }
  std::string& m_Log;
  long m_nLeft = 0;
  int m_nCommits = 0;
  CExpression m_Antennas, m_Crosspoints;
};

// Parses text in chunks of the given size; returns everything the parser did, errors last.
inline std::string ParseTrace(const char* text, size_t size, size_t chunk, bool service) {
  CScpiRecorder out;
  CActionRecorder actions(out.m_Log);
  CVN460State state;
  state.SetScpiOut(&out);
  CSignalHandler::RegisterHandler(&state, os::current_process());
  CParser parser;
  parser.SetRemoteAction(&actions);
  parser.SetScpiOut(&out);
  parser.SetState(&state);
  parser.SetServiceRoot(service);
  // chunk must not be 0, or the loop would not advance; for empty text the caller passes 1.
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    // Each chunk in a heap block of exactly its size, so a read past it is reported.
    char* buf = new char[n];
    std::memcpy(buf, text + at, n);
    parser.ParseString(buf, n);
    delete[] buf;
  }
  std::string log = out.m_Log;
  char line[100];
  unsigned short tooLong = 0;
  // A fixed number of reads, each of which must yield 1 to 99 characters, even once no errors are
  // left.
  for (int i = 0; i < 21; ++i) {
    const long n = state.read_err_queue(line, sizeof(line), &tooLong);
    if (tooLong || n <= 0 || static_cast<size_t>(n) >= sizeof(line)) std::abort();
    log.append("|").append(line, static_cast<size_t>(n));
  }
  // state is a local object, so its registration is removed before it goes out of scope.
  CSignalHandler::DeRegisterHandler(&state);
  return log;
}

inline int ScpiParserOne(const uint8_t* pData, size_t nSize) {
  if (nSize == 0 || nSize > SCPI_MAX) return 0;
  if (!os::running()) {
    os::Config c;
    c.virtualTime = true;
    c.quiet = true;
    os::boot(c);
    // The kernel's threads end before its statics go.
    std::atexit([] { os::shutdown(); });
  }
  // The low six bits give chunks of 1 to 64 bytes and bit 6 the service root: 0x45 means chunks of
  // 6 bytes with the service root on.
  const size_t chunk = 1 + (pData[0] & 0x3F);
  const bool service = (pData[0] & 0x40) != 0;
  const char* text = reinterpret_cast<const char*>(pData + 1);
  const size_t size = nSize - 1;
  const std::string whole = ParseTrace(text, size, size ? size : 1, service);
  const std::string cut = ParseTrace(text, size, chunk, service);
  if (whole != cut) std::abort();
  return 0;
}

}  // namespace kzfuzz
