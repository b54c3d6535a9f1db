// Reply helpers of the command actions: keywords in their short form, switches, register-like
// values in the session's status-register format, values in the session's byte order.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Scpi/remoteactionvn460.h"
#include "Scpi/scpihelp.h"

// The table must end with a row whose name is empty. The first row with the value wins; a null
// table or an unknown value gives "?". The text buffer needs one byte more than the name field.
void CRemoteActionVN460::enum2String(char* text, unsigned long value, const scpi::chartabelement* table,
                                     bool longForm) {
  const char* name = "?";
  for (const scpi::chartabelement* row = table; row != nullptr && row->name[0] != 0; ++row)
    if (row->value == value) {
      name = row->name;
      break;
    }
  std::snprintf(text, sizeof(scpi::chartabelement::name) + 1, "%s", name);
  if (!longForm) text[short_form_length(text)] = 0;
}

void CRemoteActionVN460::outputEnum(unsigned long value, const scpi::chartabelement* table, bool longForm,
                                    bool contd) {
  // The reply buffer serves as scratch space here, so anything still waiting in it is lost.
  enum2String(m_szReply, value, table, longForm);
  if (contd)
    ReplyContd(m_szReply, long(std::strlen(m_szReply)));
  else
    Reply(m_szReply);
}

void CRemoteActionVN460::onOff(short value) { Reply(value != 0 ? "1" : "0"); }

void CRemoteActionVN460::onOffContd(short value) { ReplyContd(value != 0 ? "1" : "0", 1); }

// Returns the length without the terminator; the binary form needs 19 bytes. For 10 the forms are
// "10", "#B0000000000001010" and "#H0A". An unknown format gives empty text and 0.
int CRemoteActionVN460::insertFormatted(char* text, short value) {
  // Going through unsigned keeps -1 at "#HFFFF" instead of a sign-extended eight digits.
  const uint16_t v = uint16_t(value);
  switch (m_Format.m_ulStatusReg) {
    case 0:
      return std::sprintf(text, "%d", int(value));
    case 1: {
      text[0] = '#';
      text[1] = 'B';
      for (int i = 0; i < 16; ++i) text[2 + i] = (v >> (15 - i)) & 1 ? '1' : '0';
      text[18] = 0;
      return 18;
    }
    case 2:
      return std::sprintf(text, "#H%02X", unsigned(v));
    default:
      text[0] = 0;
      return 0;
  }
}

void CRemoteActionVN460::swapIfNeeded16(short& value) {
  if (m_Format.m_ulByteOrder == Format::BORDER_NORMAL) return;
  const uint16_t v = uint16_t(value);
  value = short(uint16_t(v << 8 | v >> 8));
}

void CRemoteActionVN460::swapIfNeeded32(long& value) {
  if (m_Format.m_ulByteOrder == Format::BORDER_NORMAL) return;
  const uint32_t v = uint32_t(value);
  // Only the low 32 bits are swapped: 0x11223344 becomes 0x44332211. The int32_t step keeps the
  // sign right where long is wider.
  value = long(int32_t((v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24)));
}

// Returns 1 and leaves the text untouched when it does not fit in size with its terminator.
// Otherwise letters become capitals and characters outside the permitted set become blanks: "ab*1"
// with size 8 and padding ends as "AB 1" plus three blanks.
int CRemoteActionVN460::checkAndCorrectString(char* text, int size, bool pad) {
  const int len = int(std::strlen(text));
  if (len > size - 1) return 1;
  for (int i = 0; i < len; ++i) {
    char& c = text[i];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (c >= 'a' && c <= 'z') {
      c = char(c - 'a' + 'A');
      continue;
    }
    if (std::strchr(" !+,-.:;?_", c) == nullptr) c = ' ';
  }
  int end = len;
  if (pad)
    while (end < size - 1) text[end++] = ' ';
  text[end] = 0;
  return 0;
}

void CRemoteActionVN460::Reply(const char* text) {
  if (CScpiOut* out = Out()) out->Message(text, long(std::strlen(text)));
}

// The explicit length lets binary data containing zero bytes through. Without an output channel
// the data is dropped silently.
void CRemoteActionVN460::ReplyContd(const char* text, long length) {
  if (CScpiOut* out = Out()) out->MessageContd(text, length);
}

// Longer text is cut to the reply buffer. No argument may point into m_szReply, since it is being
// overwritten while the arguments are read.
void CRemoteActionVN460::ReplyF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_szReply, sizeof(m_szReply), format, args);
  va_end(args);
  Reply(m_szReply);
}
