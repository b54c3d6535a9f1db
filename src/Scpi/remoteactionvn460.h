// The command actions of one SCPI session: every program message unit the parser delivers
// becomes changes in the session's pending change set, status-register writes or a reply. The
// operations run in the session's input process.
#pragma once

#include <cstdint>

#include "Scpi/action_records.h"
#include "Scpi/crossswitch.h"
#include "Scpi/expression.h"
#include "Scpi/remoteaction.h"
#include "Scpi/scpitree.h"
#include "Remote/state.h"
#include "database/datatypes/sensfunc.h"
#include "database/datatypes/tracudp.h"

class CDataContainer;
class CDestinationList;
class CParameter;
class CScannerInterface;

// The session's FORMat settings.
struct Format {
  enum : uint32_t { BORDER_SWAPPED = 0, BORDER_NORMAL = 1 };
  enum : uint32_t { DATA_PACKED = 0, DATA_ASCII = 1 };

  void reset() {
    m_ulByteOrder = BORDER_NORMAL;
    m_ulData = DATA_ASCII;
    m_ulMonitor = DATA_ASCII;
    m_ulMemory = DATA_ASCII;
    m_ulStatusReg = 0;
  }
  uint32_t m_ulByteOrder = BORDER_NORMAL;
  uint32_t m_ulData = DATA_ASCII;
  uint32_t m_ulMonitor = DATA_ASCII;
  uint32_t m_ulMemory = DATA_ASCII;
  uint32_t m_ulStatusReg = 0;  // 0 ASCII, 1 binary, 2 hexadecimal
};

class CRemoteActionVN460 : public CRemoteAction {
 public:
  static constexpr int kReplySize = 256;
  static constexpr uint32_t kStatusDataSize = 500000;
  static constexpr int kSuffixCopy = 10;

  CRemoteActionVN460();
  ~CRemoteActionVN460() override;
  CRemoteActionVN460(const CRemoteActionVN460&) = delete;
  CRemoteActionVN460& operator=(const CRemoteActionVN460&) = delete;

  void CharacterAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, uint8_t cls, uint32_t value,
                       uint8_t query, char terminator, CError& error) override;
  long BlockAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char** data, uint16_t* available,
                   long length, uint8_t query, short continuation, CError& error) override;
  void ConnectionEnded() override;
  void StringAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text, uint8_t query,
                    char terminator, CError& error) override;
  void NameAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text, uint8_t query,
                  char terminator, CError& error) override;
  void NoDataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint8_t query, CError& error) override;
  void ExpressionAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text, uint8_t query,
                        char terminator, CError& error) override;
  void DataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* mantissa, short exponent,
                  short suffixExponent, uint8_t query, char terminator, CError& error) override;
  // The numeric header suffix the command uses (1 when none); the other suffixes must be 1.
  uint16_t GetNumSuff(uint16_t* suffixes, COMMAND_MODE_TYPE code, CError& error) override;

  const Format& GetFormat() const { return m_Format; }

  // ---- reply helpers ----
  void enum2String(char* text, unsigned long value, const scpi::chartabelement* table, bool longForm);
  void outputEnum(unsigned long value, const scpi::chartabelement* table, bool longForm, bool contd);
  void onOff(short value);
  void onOffContd(short value);
  // The value in the session's status-register format; returns the length written (text holds
  // at least 19 bytes).
  int insertFormatted(char* text, short value);
  void swapIfNeeded16(short& value);
  void swapIfNeeded32(long& value);
  static int checkAndCorrectString(char* text, int size, bool pad);
  // The reply of [SENSe]:DATA?; returns its length.
  int fillSensData(SENSFUNC_TYPE mask);

 protected:
  // ---- the session, reached through the four pointers of the base ----
  // What the actions ask of their session; a test stands in for the session by overriding them.
  virtual CDataContainer* Dc();
  virtual CScpiOut* Out();
  virtual CStateProtected* State();
  virtual CParameter* Pending();
  virtual void SessionSwitchStarttab(short index);
  // The test result the container reported for the last commit (-1 none).
  virtual int16_t SessionTestResult();
  // The session's own client slot, -1 without one.
  virtual int32_t SessionClientSlot();
  virtual bool SessionFunctionConcurrent();
  // The serial link's byte escaping: -1 without a serial link, else the switch (set first
  // when set is 0 or 1).
  virtual int32_t SessionByteEscape(int32_t set);
  virtual void SessionEnableRemoteParameter(bool on);
  virtual bool SessionRemoteParameterEnabled();
  virtual void SessionTransferRemoteParameter();
  virtual void SessionSetTraceLimit(int32_t trace, int32_t percent);
  // Sends the reply buffer (or text) as an answer or its continuation.
  void Reply(const char* text);
  void ReplyContd(const char* text, long length);
  // printf into the reply buffer and send it.
  void ReplyF(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // ---- entry points of the no-data action ----
  void NoDataCommand(COMMAND_MODE_TYPE code, uint16_t suffix, CError& error);
  // Common, status, system, format and diagnostic queries; false when the code is not one.
  bool NoDataQueryCommon(COMMAND_MODE_TYPE code, uint16_t suffix, CError& error);
  // Queries of receiver settings; false when the code is not one.
  bool NoDataQuerySettings(COMMAND_MODE_TYPE code, uint16_t suffix, CError& error);
  // Measured data, sensor functions, trace destinations and files; false when not one.
  bool NoDataQueryMeasured(COMMAND_MODE_TYPE code, uint16_t* suffixes, CError& error);
  void Reset(CError& error);
  // ROUTe2:CLOSe:STATe?: the connections of the crosspoint matrix as a channel-list block.
  void RouteState();
  // kill: MMEMory:KILL, which formats also a volume it could not mark; else MMEMory:INITialize.
  void FormatRamVolume(bool kill, CError& error);

  // ---- block data ----
  CError BlockStart(COMMAND_MODE_TYPE code, uint32_t length);
  void BlockChunk(COMMAND_MODE_TYPE code, const char* bytes, uint32_t n);
  void BlockComplete(COMMAND_MODE_TYPE code, uint16_t* suffixes);
  void BlockEnd();
  void SuppListWords(const uint8_t* bytes, uint32_t n);
  static CError FileError(int result);
  static CError ParameterTextError(const CParameter& set, int32_t result);
  // A buffer for a block that is applied only once it is complete; false without memory.
  bool StageBlock(uint32_t length);

  // ---- numeric data ----
  // The number scaled for the command into value; false with the error set when it fails.
  bool ConvertNumber(COMMAND_MODE_TYPE code, uint16_t item, const char* mantissa, short exponent, short shift,
                     int64_t& value, CError& error);
  // TRACe:UDP? and TRACe:TCP?: destination n of the list with its tags and functions; false
  // when the list cannot tell (the reply is then "datagram not activated").
  virtual bool PrintDestination(CDestinationList& list, int32_t n, bool tcp);
  // The module EEPROM bytes from the offset in item words 0 and 1 as a definite-length block.
  void EepromReply(int32_t length, CError& error);
  void NumericQuery(COMMAND_MODE_TYPE code, uint16_t item, int64_t value, char terminator, CError& error);
  // False when the code is not a setting of the pending set.
  bool NumericSetting(COMMAND_MODE_TYPE code, uint16_t suffix, int64_t value, CError& error);
  bool NumericStatusReg(COMMAND_MODE_TYPE code, int64_t value, CError& error);
  bool NumericMultiItem(COMMAND_MODE_TYPE code, uint16_t item, int64_t value, char terminator,
                        uint16_t* suffixesAsArrived, CError& error);

  // ---- keywords, memory names, channel lists and strings ----
  void CharacterSetting(COMMAND_MODE_TYPE code, uint16_t suffix, uint16_t item, uint8_t cls, uint32_t value,
                        char terminator, CError& error);
  void CharacterQuery(COMMAND_MODE_TYPE code, uint16_t suffix, uint16_t item, uint8_t cls, uint32_t value,
                      char terminator, CError& error);
  void CharacterMultiItem(COMMAND_MODE_TYPE code, uint16_t item, uint8_t cls, uint32_t value, char terminator,
                          CError& error);
  void MemoryItem(uint16_t item, int16_t value, char terminator, CError& error);
  // The memory record complete: into the receiver's settings (RX) or a memory channel.
  void CompleteMemory(CError& error);
  // Limit queries (MINimum, MAXimum); false when the code is not one.
  bool LimitQuery(COMMAND_MODE_TYPE code, uint16_t suffix, uint8_t cls, uint32_t value, CError& error);
  bool TraceKeywordQuery(COMMAND_MODE_TYPE code, uint16_t item, uint8_t cls, uint32_t value, char terminator,
                         CError& error);
  void SuppListReply(int32_t trace, CError& error);
  void SuppListKeyword(uint16_t item, uint32_t value, char terminator, CError& error);
  bool DiagKeywordQuery(COMMAND_MODE_TYPE code, uint16_t suffix, uint32_t value, CError& error);
  void NameQuery(COMMAND_MODE_TYPE code, uint16_t item, int16_t number, char terminator, CError& error);
  void FillMemSet(uint32_t freq, int16_t thresholdTenths, int16_t demod, uint32_t bandwidth, int16_t antenna,
                  int16_t att, bool attAuto, int16_t squelch, int16_t afc, bool active);
  void TracUdpString(COMMAND_MODE_TYPE code, uint16_t item, const char* text, char terminator, CError& error);
  void FileRead(const char* name, CError& error);
  void FileDelete(const char* name, CError& error);
  CError ClaimFileSystem();
  void ReleaseFileSystem();
  void FunctionList(COMMAND_MODE_TYPE code, uint16_t item, const char* name, char terminator, CError& error);
  void DestinationsReply(bool tcp, CError& error);
  // Slot s of the list: its text, then, for the query's transport, its tags and functions.
  void DestinationLine(CDestinationList& list, int32_t s, bool tcp, bool first);
  // The session's sensor functions, its client's network address (0 for none) and its copies
  // of the trace feed controls; the trace operations of its output channel.
  virtual SENSFUNC_TYPE SessionSensorFunction();
  virtual void SessionSetFunctionConcurrent(bool on);
  virtual uint32_t SessionClientAddress();
  virtual int16_t SessionFeedControl(int32_t trace);
  virtual void SessionXferTrace(int32_t trace, bool ascii, bool swapped);
  virtual void SessionOutputTraceLimit(int32_t trace);
  virtual void SessionOutputTracePoints(int32_t trace, int32_t which);

  char m_szReply[kReplySize] = {};
  uint32_t m_ulBlockLeft = 0;
  uint32_t m_ulBlockDone = 0;
  CError m_BlockError;
  uint8_t m_aPartial[4] = {};
  uint32_t m_nPartial = 0;
  char* m_pBlockStage = nullptr;
  char m_szBlockFile[64] = {};
  bool m_bOwnBusyMark = false;
  CExpression m_AntennaList;
  CMultiDim m_AntennaLower, m_AntennaUpper;
  CCrossSwitchMatrix m_CrossList;
  CMultiDim m_CrossLower, m_CrossUpper;
  int32_t m_alItem[3] = {};
  SENSFUNC_TYPE m_SensFunc;
  MemSet m_MemSet;
  CTime m_Time;
  CDate m_Date;
  CTimeZone m_TimeZone;
  Format m_Format;
  TracUdp m_TracUdp;
  CEqualizers m_Equalizers;
  char* m_pStatusData = nullptr;
  char* m_pStatusWrite = nullptr;
  CScannerInterface* m_pScanner = nullptr;
};
