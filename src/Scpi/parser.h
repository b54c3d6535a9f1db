// The SCPI parser of one session: cuts the received bytes into program messages and units,
// walks the command tree, converts the data and calls the command actions. It keeps its whole
// state between chunks, so a message may arrive split after any byte.
#pragma once

#include <cstdint>

#include "OSLayer/inputpace.h"
#include "Scpi/remoteaction.h"
#include "Scpi/scpitree.h"
#include "Remote/state.h"

class CParser {
 public:
  static constexpr int kMaxLevels = 9;
  static constexpr int kTokenMax = 82;

  CParser();

  void SetRemoteAction(CRemoteAction* actions) { m_pActions = actions; }
  void SetScpiOut(CScpiOut* out) { m_pScpiOut = out; }
  void SetState(CStateProtected* state) { m_pState = state; }
  // The session's share of the processor, kept between program messages.
  void SetPace(CInputPace* pace) { m_pPace = pace; }
  // With the service option a header the main tree does not know is looked up in the
  // service root; without it the service root is reached only through switch_starttab_indx.
  void SetServiceRoot(bool allowed) { m_bServiceOption = allowed; }
  // The service option of the program: every parser made afterwards starts with it.
  static void SetServiceDefault(bool allowed) { s_bServiceDefault = allowed; }
  static bool GetServiceDefault() { return s_bServiceDefault; }

  void ParseString(char* chunk, unsigned long length);
  void switch_starttab_indx(short index);
  // Whether the next byte belongs to the data of a block (any byte may come there).
  bool InBlockData() const { return m_nBlockState == 2; }

 private:
  friend class CParserProbe;
  enum Result { MORE, DONE, ABANDONED };
  enum Step { GO_ON, MESSAGE_END, BLOCK_FAULT, BLOCK_WAIT };

  // Scanner (scanner.cpp). Returns 0 when a token is complete, 1 when the chunk ended first.
  int scanner();
  void ResetToken();
  void Append(char c);
  void Consume();
  bool Emulation(int& next);

  Result ParseSlice(char* chunk, uint16_t length);
  void MessageReset();
  void UnitReset();
  Step Token();
  Step Block();
  void EndOfUnit(bool newline);
  void WriteUnitError();
  void Record(E_TYPE type);
  void Misplaced(uint32_t token);
  void HeaderError(E_TYPE type);
  void DataError(E_TYPE type);
  uint32_t CountSet() const;
  const scpi::tabelement* Root() const;
  void CommonHeader();
  void RecordHeaderToken(uint32_t kind);
  void ColonMnemonic();
  void Mnemonic();
  void MatchLoop();
  bool ServiceReplay();
  void TakeRow(const scpi::tabelement* row);
  void Query();
  void Separator();
  void UseDataRow(uint8_t row);
  void Number(const char* text);
  void Based();
  void Exponent();
  void UnitSuffix();
  void CharacterData();
  void Text(uint8_t kind);
  void Comma();
  void CallAction(char terminator);

  // Block handling.
  uint32_t m_nBlockState = 0;
  uint32_t m_nBlockLength = 0;
  uint16_t m_nLengthDigits = 0;
  uint16_t m_nContinuation = 0;
  bool m_bIndefinite = false;
  bool m_bSkipToEnd = false;

  uint8_t m_aImplied[10] = {};
  uint16_t m_nDataRow = scpi::kNoData;
  uint16_t m_nItems = 0;
  uint16_t m_nValueCount = 0;
  char m_szToken[kTokenMax + 2] = {};
  char m_szData[84] = {};
  uint32_t m_nCharValue = 0;
  uint16_t m_nHeaderState = 0;
  uint16_t m_nLevel = 0;
  uint16_t m_nPoints = 0;
  const scpi::tabelement* m_pNode = nullptr;
  uint16_t m_nRootIndex = 0;
  const scpi::suffixelement* m_pSuffixTab = nullptr;
  const scpi::chartabelement* m_pCharTab = nullptr;
  uint32_t m_nExpected = 0;
  int16_t m_nExponent = 0;
  int16_t m_nSuffixValue = 0;
  uint16_t m_nReplyState = 0;
  uint8_t m_nQuery = 0;
  uint8_t m_nDataKind = 0;
  uint8_t m_nClass = 0;
  uint32_t m_nCodeB = scpi::kNoCode;
  uint32_t m_nCodeA = 0xFFFE;
  const scpi::tabelement* m_aTableStack[20] = {};
  uint16_t m_aSuffix[10] = {};
  bool m_bRestart = false;
  uint8_t m_nDataMode = 0;
  bool m_bNewMessage = true;
  CInputPace* m_pPace = nullptr;
  bool m_bFirstQuery = true;
  CError m_Pending;

  // The header's mnemonics so far, replayed from the service root.
  struct HeaderToken {
    uint32_t kind;
    char text[14];
    uint16_t suffixDigits;
  };
  HeaderToken m_aHeader[kMaxLevels + 1] = {};
  uint16_t m_nHeaderTokens = 0;
  static inline bool s_bServiceDefault = false;
  bool m_bServiceOption = s_bServiceDefault;
  bool m_bInService = false;
  bool m_bReplaying = false;

  // The unit as received, for the text of its error entry.
  char m_szUnit[48] = {};
  uint16_t m_nUnitBytes = 0;

  // Scanner state.
  uint8_t m_nScanState = 0;
  uint8_t m_nSavedState = 0;
  uint32_t m_nTokenWord = 0;
  uint16_t m_nTextLen = 0;
  int16_t m_nSuffixMark = -1;
  uint16_t m_nSuffixDigits = 0;
  char m_aEmu[4] = {};
  uint32_t m_nEmuCount = 0;
  char m_cBlockDigit = 0;
  char* m_pChunk = nullptr;
  uint16_t m_nRemaining = 0;

  CRemoteAction* m_pActions = nullptr;
  CScpiOut* m_pScpiOut = nullptr;
  CStateProtected* m_pState = nullptr;
};
