// Queries without data that answer lists and measured values: [SENSe]:DATA?, the sensor-
// function lists, RDS, the trace catalogue, the datagram destinations, the pending TCP trace
// sockets and the file catalogue.
#include <cstdio>
#include <cstring>

#include "Scpi/chartables.h"
#include "Scpi/remoteactionvn460.h"
#include "MeasuredData/sensfunc.h"
#include "MeasuredData/sensdata.h"
#include "WebServer/vfs.h"
#include "database/container/datacontainer.h"

namespace {

// Single bits, so the readings can be combined in a mask. The value, positive and negative bits of
// AM and of FM lie next to each other in that order, which Instance() depends on.
enum : uint64_t { F_LEVEL = 0x1, F_OFFSET = 0x2, F_AM = 0x8, F_AM_POS = 0x10, F_AM_NEG = 0x20, F_FM = 0x40,
                  F_FM_POS = 0x80, F_FM_NEG = 0x100, F_PM = 0x200, F_BAND = 0x400 };
// Instances of the AM and FM readings.
enum : int16_t { INST_VALUE = 0, INST_NEGATIVE = 1, INST_POSITIVE = 2 };
enum : int32_t { DD_FILE_SYSTEM_BUSY = 75 };

// The readings as the receiver writes them into the data container. Field strength has no
// source in this receiver.
class CContainerSensSource : public CSensSource {
 public:
  explicit CContainerSensSource(CDataContainer& dc) : m_Dc(dc) {}
  // Value and display state come with two read requests, and a measurement may come between
  // them: one emitter's value would show with the state of the next one's. A pair counts once a
  // second reading gives the same; one that never stands still shows no value.
  bool Read(uint64_t flag, SensReading& r) override {
    // Up to four readings are taken, each compared with the one before. Values 40, 55, 55 with the
    // same display state settle on 55 in the second pass.
    SensReading a;
    if (!ReadOnce(flag, a)) return false;
    for (int i = 0; i < kSteadyTries; ++i) {
      SensReading b;
      ReadOnce(flag, b);
      if (b.m_nValue == a.m_nValue && b.m_nDisplay == a.m_nDisplay) {
        r = b;
        return true;
      }
      a = b;
    }
    // The last value read goes out marked not valid; true still tells the caller that the function
    // exists.
    r = {a.m_nValue, DISPLAY_NOT_VALID};
    return true;
  }

 private:
  enum : int16_t { DISPLAY_NOT_VALID = 1 };
  static constexpr int kSteadyTries = 3;
  bool ReadOnce(uint64_t flag, SensReading& r) {
    CError e;
    switch (flag) {
      case F_LEVEL: r = {m_Dc.getLevel(), m_Dc.getLevelValDisplay()}; return true;
      case F_OFFSET: r = {m_Dc.getTuning(), m_Dc.getTuningValDisplay()}; return true;
      case F_AM:
      case F_AM_POS:
      case F_AM_NEG: {
        const int16_t i = Instance(flag, F_AM);
        r = {m_Dc.getConfModDepth(i, &e), m_Dc.getConfModDepthDisplay(i, &e)};
        return true;
      }
      case F_FM:
      case F_FM_POS:
      case F_FM_NEG: {
        const int16_t i = Instance(flag, F_FM);
        r = {m_Dc.getConfFreqDev(i, &e), m_Dc.getConfFreqDevDisplay(i, &e)};
        return true;
      }
      case F_PM: r = {m_Dc.getConfPhaseDev(), m_Dc.getConfPhaseDevDisplay()}; return true;
      case F_BAND: r = {m_Dc.getConfBwMeasValue(), m_Dc.getConfBwMeasValueDisplay()}; return true;
      default: return false;
    }
  }
  // The value itself, then POSitive, then NEGative in the flags; instance 1 holds the negative
  // reading and instance 2 the positive one.
  static int16_t Instance(uint64_t flag, uint64_t base) {
    if (flag == base) return INST_VALUE;
    // For FM the base is 0x40: 0x80 gives instance 2 and 0x100 gives instance 1.
    return flag == base << 1 ? INST_POSITIVE : INST_NEGATIVE;
  }
  // Not owned; the container must outlive the source, which fillSensData builds as a local for one
  // call.
  CDataContainer& m_Dc;
};

}  // namespace

// Returns the number of bytes placed in m_szReply, or 0 without a container or function table. The
// mask narrows the session's own selection and cannot add to it.
int CRemoteActionVN460::fillSensData(SENSFUNC_TYPE mask) {
  m_szReply[0] = '\0';
  CDataContainer* dc = Dc();
  if (dc == nullptr || pSensFunc == nullptr) return 0;
  CContainerSensSource source(*dc);
  const SensFormat format{m_Format.m_ulData == Format::DATA_PACKED, m_Format.m_ulByteOrder != Format::BORDER_NORMAL};
  return int(FormatSensData(m_szReply, sizeof(m_szReply), SessionSensorFunction() & mask, *pSensFunc, format, source));
}

// True means that the query was recognised, even when error is set; false makes NoDataAction
// report a command error. The commit has to come first, so that the answers follow the settings
// sent before.
bool CRemoteActionVN460::NoDataQueryMeasured(COMMAND_MODE_TYPE code, uint16_t*, CError& error) {
  CDataContainer* dc = Dc();
  switch (code) {
    case 0xbc: {  // [SENSe]:DATA?
      if (pSensFunc == nullptr) break;
      const int n = fillSensData(pSensFunc->getSensorFunctionMask());
      // An empty result is reported as a conflict instead of being sent as an empty reply.
      if (n <= 0) error = CError(E_SETTINGS_CONFLICT, 0, 0);
      else if (CScpiOut* out = Out()) out->Message(m_szReply, n);
      return true;
    }
    case 0xb3:
    case 0xb5: {  // FUNCtion? and FUNCtion:OFF?: the names, each in double quotes
      if (pSensFunc == nullptr) break;
      const SENSFUNC_TYPE own = SessionSensorFunction();
      const uint64_t highest = pSensFunc->getHighestFlag().ToU64();
      size_t used = 0;
      used += size_t(std::snprintf(m_szReply, sizeof(m_szReply), "\""));
      bool first = true;
      // Walks the function bits one by one; the test for 0 ends the loop if the shift pushes the
      // bit out of the 64-bit value.
      for (uint64_t f = pSensFunc->getLowestFlag().ToU64(); f != 0 && f <= highest; f <<= 1) {
        const SENSFUNC_TYPE flag = SENSFUNC_TYPE::FromU64(f);
        const bool on = !(own & flag).IsEmpty();
        // One loop serves both queries: 0xb3 keeps the functions that are on, 0xb5 those that are
        // off.
        if (on != (code == 0xb3)) continue;
        char name[SensFunc::kNameMax] = {};
        pSensFunc->getStringForFunc(flag, name);
        // The separator carries the closing quote of one name and the opening quote of the next,
        // so names A and B give "A", "B". Without a name the two outer quotes remain and the
        // answer is "".
        const int n = std::snprintf(m_szReply + used, sizeof(m_szReply) - used, "%s%s", first ? "" : "\", \"", name);
        // A name that does not fit leaves used unchanged, so its cut-off text is overwritten and
        // not sent.
        if (n > 0 && used + size_t(n) < sizeof(m_szReply)) used += size_t(n);
        first = false;
      }
      if (used + 1 < sizeof(m_szReply)) m_szReply[used++] = '"';
      m_szReply[used] = '\0';
      Reply(m_szReply);
      return true;
    }
    case 0xb4:
      if (pSensFunc == nullptr) break;
      ReplyF("%d", int(pSensFunc->getCount(SessionSensorFunction())));
      return true;
    case 0xb6:
      if (pSensFunc == nullptr) break;
      ReplyF("%d", int(pSensFunc->getMaxCount() - pSensFunc->getCount(SessionSensorFunction())));
      return true;
    case 0x9e: {  // FM:RDS:DATA?
      size_t used = 0;
      for (int16_t i = 0; i < 6; ++i) {
        CError e;
        const CPar<int32_t> v = dc->getRDSData(i, &e);
        char text[24];
        // State 0 is a plain value; the other states answer with a number far out of range,
        // -9.9E37 for state 2 and 9.9E37 for the rest.
        if (v.GetState() == 0) std::snprintf(text, sizeof(text), "%d", int(v.GetValue()));
        else std::snprintf(text, sizeof(text), "%s", v.GetState() == 2 ? "-9.9E37" : "9.9E37");
        used += size_t(std::snprintf(m_szReply + used, sizeof(m_szReply) - used, "%s%s", i ? ", " : "", text));
      }
      Reply(m_szReply);
      return true;
    }
    case 0x9f:
    case 0xa0: {  // FM:RDS:PS? and FM:RDS:RT? as definite-length blocks
      const DB_STRING text = code == 0x9f ? dc->getRDSProgramname() : dc->getRDSRadiotext();
      const int len = int(std::strlen(text.c_str()));
      const int n = BinPreFix::addPreFix(m_szReply, len);
      std::memcpy(m_szReply + n, text.c_str(), size_t(len));
      if (CScpiOut* out = Out()) out->Message(m_szReply, n + len);
      return true;
    }
    case 0xa1:  // FM:RDS:GROups?
      // Each counter goes out as a piece of its own, so m_szReply has to hold just one number at a
      // time.
      for (int16_t i = 0; i < 32; ++i) {
        CError e;
        const uint32_t v = dc->getRDSStatistics(i, &e);
        if (e.IsError()) {
          error = e;
          return true;
        }
        const int n = std::snprintf(m_szReply, sizeof(m_szReply), i ? ", %u" : "%u", v);
        if (i == 0) Reply(m_szReply);
        else ReplyContd(m_szReply, n);
      }
      return true;
    case 0x64:  // TRACe:CATalog?
      Reply("\"MTRACE\", \"ITRACE\", \"IFPAN\", \"SSTART\", \"SSTOP\", \"UDP\", \"TCP\"");
      return true;
    case 0x6c:
    case 0x77:
      DestinationsReply(code == 0x77, error);
      return true;
    case 0x7a: {  // TRACe:TCP:SOCKet?
      CPendingSockets* list = new CPendingSockets();
      dc->getSocketList(list);
      // The count is capped at the array size, so the loop cannot read past m_aEntry.
      const int32_t count = list->m_nCount < CPendingSockets::MAX_ENTRIES ? list->m_nCount : CPendingSockets::MAX_ENTRIES;
      for (int32_t i = 0; i < count; ++i) {
        const uint32_t a = list->m_aEntry[i].m_ulAddress;
        const int n = std::snprintf(m_szReply, sizeof(m_szReply), "%s\"%u.%u.%u.%u\",%d", i ? "," : "", a >> 24,
                                    (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, int(list->m_aEntry[i].m_usPort));
        if (i == 0) Reply(m_szReply);
        else ReplyContd(m_szReply, n);
      }
      delete list;
      return true;
    }
    case 0x86: {  // MMEMory:CATalog?
      Vfs* v0 = vfsCluster.getVfs(0);
      Vfs* v1 = vfsCluster.getVfs(1);
      // Both volumes are checked before the first piece is sent, so a busy error does not follow
      // half a list.
      if ((v0 != nullptr && v0->isBusy()) || (v1 != nullptr && v1->isBusy())) {
        error = CError(E_MASS_STORAGE, DD_FILE_SYSTEM_BUSY, 0);
        return true;
      }
      ReplyF("%u,%u", vfsCluster.getUsedSize(), vfsCluster.getAvailableSize());
      for (int v = 0; v < 2; ++v)
        for (int i = 0; const FileInfo* f = vfsCluster.getFileInfo(v, i); ++i) {
          const int n = std::snprintf(m_szReply, sizeof(m_szReply), ",%.*s,%s,%u", int(f->nameLen()), f->getName(),
                                      v == 0 ? "READ" : "", f->getSize());
          // snprintf returns the length it wanted, not the one it wrote. With a buffer of 100 and
          // a result of 120, 99 bytes are sent; an error sends none.
          ReplyContd(m_szReply, n < 0 ? 0 : (n < int(sizeof(m_szReply)) ? n : int(sizeof(m_szReply)) - 1));
        }
      return true;
    }
    default:
      break;
  }
  return false;
}

// One line per destination slot; the slots of the query's transport name their address,
// port, tags and sensor functions.
void CRemoteActionVN460::DestinationsReply(bool tcp, CError&) {
  // The list belongs to this method and is deleted on both paths; deleting null is harmless.
  CDestinationList* list = Dc()->getDgList(0);
  if (list == nullptr || list->isInvalid()) {
    Reply("datagram not activated");
    delete list;
    return;
  }
  for (int32_t s = 0; s < list->getListLen(); ++s) {
    DestinationLine(*list, s, tcp, s == 0);
    if (s < list->getListLen() - 1) ReplyContd("\n", 1);
  }
  delete list;
}

// Sends nothing and returns false for an invalid list, on which NumericQuery answers with its own
// text. The list stays the caller's to delete.
bool CRemoteActionVN460::PrintDestination(CDestinationList& list, int32_t n, bool tcp) {
  if (list.isInvalid()) return false;
  DestinationLine(list, n, tcp, true);
  return true;
}

void CRemoteActionVN460::DestinationLine(CDestinationList& list, int32_t s, bool tcp, bool first) {
  list.print(s, m_szReply, kReplySize, 0xFFFFFFFFu, tcp);
  if (first) Reply(m_szReply);
  else ReplyContd(m_szReply, long(std::strlen(m_szReply)));
  // A slot of the other transport ends with the part that print() wrote.
  if (list.isTcp(s) != tcp) return;
  // Port 0 marks an unused slot, whose masks are taken as 0 so that no names follow.
  const bool used = list.getPortNum(s) != 0;
  const uint32_t tags = used ? list.getTags(s) : 0;
  const uint64_t funcs = used ? list.getFlags(s).ToU64() : 0;
  bool firstName = true;
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((tags & bit) == 0) continue;
    char name[sizeof(scpi::chartabelement::name) + 1];
    enum2String(name, bit, scpi::udp_tag_tab, false);
    const int k = std::snprintf(m_szReply, sizeof(m_szReply), "%s%s", firstName ? "" : ", ", name);
    ReplyContd(m_szReply, k);
    firstName = false;
  }
  // firstName carries over from the tags, so a comma also separates the last tag from the first
  // function. Without a function table f starts at 0 and the loop is skipped.
  for (uint64_t f = pSensFunc != nullptr ? pSensFunc->getLowestFlag().ToU64() : 0; f != 0; f <<= 1) {
    if ((funcs & f) == 0) continue;
    char name[SensFunc::kNameMax] = {};
    pSensFunc->getStringForFunc(SENSFUNC_TYPE::FromU64(f), name);
    const int k = std::snprintf(m_szReply, sizeof(m_szReply), "%s\"%s\"", firstName ? "" : ", ", name);
    ReplyContd(m_szReply, k);
    firstName = false;
  }
}
