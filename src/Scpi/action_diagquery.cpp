// Diagnostic queries with a module keyword: module identities, module states, the test points
// as text or packed records, and a single test point.
#include <cstdio>
#include <memory>

#include "DrvModule/moddata.h"
#include "Scpi/monitordata.h"
#include "Scpi/remoteactionvn460.h"
#include "database/container/datacontainer.h"

namespace {

// Module keywords by module index; the keyword value 5 (ALL) stands for all five.
const char* const kModuleKeys[kMonitorModules] = {"V1", "S2", "S1", "Z1", "MB"};
enum : uint32_t { MODULE_ALL = 5 };

}  // namespace

bool CRemoteActionVN460::DiagKeywordQuery(COMMAND_MODE_TYPE code, uint16_t suffix, uint32_t value, CError& error) {
  if (code < 0xf3 || code > 0xf6) return false;
  CDataContainer* dc = Dc();
  if (value > MODULE_ALL) {
    error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
    return true;
  }
  const uint32_t first = value == MODULE_ALL ? 0 : value;
  const uint32_t last = value == MODULE_ALL ? kMonitorModules - 1 : value;
  CError readError;
  if (code == 0xf6) {  // DIAGnostic:TPOint n? module
    if (value == MODULE_ALL) {
      error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
      return true;
    }
    const TestPoints tp = dc->getTestPointData(int16_t(value), &readError);
    if (suffix < 1 || suffix > tp.GetCount()) {
      error = CError(E_HEADER_SUFFIX, 0, 0);
      return true;
    }
    ReplyF("%d", int16_t(tp.Entry(suffix - 1)->m_nAttr16));
    return true;
  }
  if (code == 0xf5 && m_Format.m_ulMonitor == Format::DATA_PACKED) {
    // The largest answer (every test point of every module) is far beyond the reply buffer: it
    // is built whole in a buffer of its own.
    TestPoints points[kMonitorModules];
    MonitorModule modules[kMonitorModules];
    size_t count = 0;
    for (uint32_t i = first; i <= last; ++i, ++count) {
      points[count] = dc->getTestPointData(int16_t(i), &readError);
      modules[count] = {kModuleKeys[i], &points[count]};
    }
    std::unique_ptr<char[]> buffer(new char[kMonitorPackedMax]);
    const size_t n = PackMonitor(modules, count, m_Format.m_ulByteOrder != Format::BORDER_NORMAL, buffer.get(),
                                 kMonitorPackedMax);
    if (CScpiOut* out = Out()) out->Message(buffer.get(), long(n));
    return true;
  }
  bool firstPiece = true;
  for (uint32_t i = first; i <= last; ++i) {
    const char* key = kModuleKeys[i];
    if (code == 0xf3) {  // DIAGnostic:INFO:MODule?
      const CModuleInfo info = dc->getModuleInfo(int16_t(i), &readError);
      int32_t year = 0, month = 0, day = 0;
      CModuleData::Bin2Date(info.m_nNumber6, &year, &month, &day);
      char text[CModuleInfo::TEXT_LEN + 1] = {};
      std::snprintf(text, sizeof(text), "%.*s", int(info.TextLength()), info.m_acText);
      const int n = std::snprintf(
          m_szReply, sizeof(m_szReply), "%s%s,%4u.%04u.%02u,%u,%02u.%02u,%03u.%03u/%03u,%04d,%02d,%02d,\"%s\"",
          firstPiece ? "" : ",", key, unsigned(info.m_nNumber1 / 10000), unsigned(info.m_nNumber1 % 10000),
          unsigned(info.m_nNumber2), unsigned(info.m_nNumber3), unsigned(info.m_nNumber4 / 100),
          unsigned(info.m_nNumber4 % 100), unsigned(info.m_nNumber5 / 1000000), unsigned(info.m_nNumber5 / 1000 % 1000),
          unsigned(info.m_nNumber5 % 1000), int(year), int(month), int(day), text);
      ReplyContd(m_szReply, n < 0 ? 0 : n);
      firstPiece = false;
      continue;
    }
    const TestPoints tp = dc->getTestPointData(int16_t(i), &readError);
    if (code == 0xf4) {  // DIAGnostic:MODule:STATe?: modules without test points are left out
      if (tp.GetCount() == 0) continue;
      const int n = std::snprintf(m_szReply, sizeof(m_szReply), "%s%s,%hd", firstPiece ? "" : ",", key,
                                  dc->getModuleStatus(int16_t(i), &readError));
      ReplyContd(m_szReply, n < 0 ? 0 : n);
      firstPiece = false;
      continue;
    }
    for (int16_t k = 0; k < tp.GetCount(); ++k) {  // DIAGnostic:MONitor? as text
      const size_t n = MonitorLine(key, *tp.Entry(k), m_szReply, sizeof(m_szReply));
      ReplyContd(m_szReply, long(n));
    }
  }
  return true;
}
