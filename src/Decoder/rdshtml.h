// The RDS decoder with its pages: display versions of the decoded values and the page
// dispatcher for the names it enters in the web server's CGI table.
#pragma once

#include "Decoder/htmlutil.h"
#include "Decoder/rdsdecoder.h"

class QueryString;

class CRDSOnOffValue : public CRDSValue {
 public:
  const char* str() override;
};
class CRDSHexValue : public CRDSValue {
 public:
  const char* str() override;
};
class CRDSYesNoValue : public CRDSValue {
 public:
  const char* str() override;
};
class CRDSConvValue : public CRDSValue {
 public:
  CRDSConvValue(const char* const* table, int32_t size) : m_pTable(table), m_nSize(size) {}
  const char* str() override;
  static const char* const m_sSendebereich[16];
  static const char* const m_sProgrammart[32];
  static const char* const m_sMS[2];
  static const char* const m_sDecoderCtrl[16];

 private:
  const char* const* m_pTable;
  int32_t m_nSize;
};

// PS and RT as page text: the RDS character set mapped to ISO 8859-1, markup escaped, blanks as
// &nbsp;.
class CRDSHTMLString : public CRDSString {
 public:
  using CRDSString::CRDSString;
  using CRDSString::operator=;
  const char* str() override;
  static const uint8_t m_sRDS_to_iso8859_1[256];

 private:
  char m_acHtml[6 * kMaxLength + 1] = {};
};

class CHTMLCodeCounts : public CCodeCounts {
 public:
  CHTMLCodeCounts();
  const char* str() override;
  void Init() override;

 private:
  static constexpr int kCell = 30;
  uint32_t m_aShown[32];
  char m_acTable[2000] = {};
  int16_t m_nRowA = 0, m_nRowB = 0;
};

class CRDSHTMLDecoder : public CRDSDecoder {
 public:
  // Request numbers of the pages.
  static constexpr uint32_t kFrameset = 0x2c0000, kSidebar = 0x2c0001, kInfo = 0x2c0002, kReset = 0x2c0003,
                            kHelp = 0x2c0004, kFreq = 0x2c0005, kStop = 0x2c0006;

  CRDSHTMLDecoder() = default;
  void Init() override;
  long Dispatcher(CSignal* sig) override;
  void process_query(QueryString& q);
  // The AF table into text (at most size bytes, terminated).
  void FreqList_str(char* text, size_t size);
  const CRefresh& GetRefresh() const { return m_Refresh; }
  int32_t GetCgiRow() const { return m_nCgiRow; }
  // Formats the page of a request number into text; false for numbers without a page.
  bool Page(uint32_t request, char* text, size_t size);

 protected:
  CRDSValue* MakeRDSValueInstance(Value which) override;
  CRDSString* MakeRDSStringInstance(int32_t length) override;
  CCodeCounts* MakeCodeCountsInstance() override;

 private:
  int32_t m_nCgiRow = -1;
  CRefresh m_Refresh;
  CCgiRows m_CgiRows;
};
