// The constant tables of the SCPI parser: the command tree (scpitree.def) and the data that may
// follow a header (scpidata.def). Read-only, shared by every session.
#pragma once

#include <cstdint>

namespace scpi {

// Token kinds: one bit of the scanner's token word. Node follow masks and data masks are sets of them.
enum : uint32_t {
  TK_COMMON = 0x00000001,
  TK_MNEMONIC = 0x00000002,
  TK_COLON_MNEMONIC = 0x00000004,
  TK_SUFFIX_ALLOWED = 0x00000008,  // in a follow mask only
  TK_QUERY = 0x00000010,
  TK_SEPARATOR = 0x00000020,
  TK_SEMICOLON = 0x00000040,
  TK_NEWLINE = 0x00000080,
  TK_UINT = 0x00000100,
  TK_NINT = 0x00000200,
  TK_UDEC = 0x00000400,
  TK_NDEC = 0x00000800,
  TK_BLOCK0 = 0x00001000,
  TK_BLOCKN = 0x00002000,
  TK_HEX = 0x00004000,
  TK_BIN = 0x00008000,
  TK_OCT = 0x00010000,
  TK_STRING = 0x00020000,
  TK_EXPRESSION = 0x00040000,
  TK_EXPONENT = 0x10000000,
  TK_UNIT_SUFFIX = 0x20000000,
  TK_COMMA = 0x40000000,
  TK_INVALID = 0x80000000,
  TK_NUMBER = TK_UINT | TK_NINT | TK_UDEC | TK_NDEC,
  TK_BASED = TK_HEX | TK_BIN | TK_OCT,
  TK_BLOCK = TK_BLOCK0 | TK_BLOCKN,
};

inline constexpr uint32_t kNoCode = 0xFFFF;
inline constexpr uint8_t kNoData = 255;
inline constexpr int kDataRows = 133;

struct suffixelement {
  char name[14];
  int16_t value;
};

struct chartabelement {
  char name[16];
  uint32_t value;
  uint8_t cls;
};

struct datatabelement {
  uint32_t mask;
  uint8_t exponent;
  uint8_t count;
  const suffixelement* suffix;
  const chartabelement* chartab;
  uint8_t next;
};

struct tabelement {
  char name[16];
  uint32_t codeA;
  const tabelement* child;
  uint16_t follow;
  uint8_t datarow;
  uint32_t codeB;
};

extern const tabelement maintree[];
extern const tabelement service_maintree[];
extern const tabelement com_0[];
extern const tabelement* const start_table_ptr[2];
extern const datatabelement (&datatab)[kDataRows];
extern const int datatablen;

// Every table of the tree and every keyword table by name, for tests and listings.
struct NamedTree {
  const char* name;
  const tabelement* table;
};
struct NamedChars {
  const char* name;
  const chartabelement* table;
};
struct NamedSuffixes {
  const char* name;
  const suffixelement* table;
};
extern const NamedTree kTreeTables[];
extern const int kTreeTableCount;
extern const NamedChars kCharTables[];
extern const int kCharTableCount;
extern const NamedSuffixes kSuffixTables[];
extern const int kSuffixTableCount;

}  // namespace scpi
