// One run of the binary-protocol parser on arbitrary bytes, shared by the libFuzzer target and
// the test that replays random inputs. Bytes 0..43 are the request header (object, datagroup and
// service as they come), the rest its data. The request goes through Parse, or CommonCommands for
// 0x020Fxxxx, against a data container in the calling process, and the change set is committed as
// the front end does. A reply is at most one buffer of at most 1468 data bytes, nothing of a
// common command stays in the change set, and the request buffer is left as it came. Needs a
// booted kernel and a rig made in the calling process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Korvo/Remote/korvodc.h"
#include "Korvo/Remote/morvaneparser.h"
#include "MeasuredData/traceremote.h"
#include "MeasuredData/tracepool.h"
#include "MeasuredData/sensfunc.h"
#include "RxLayer/bwconv.h"
#include "database/parameter/createtabs.h"
#include "database/parameter/parameter.h"
#include "database/paratable.h"

namespace kzfuzz {

class CParserRemote : public CTraceRemote {
 public:
  void setError(CError, CParameterInterface*, CParameterInterface*) override {}
  void tick(bool) override {}
  void sendMITraces(CMITraces* p) override { delete p; }
  void sendIFPanTrace(CIFPanTraceSignal* p) override { delete p; }
};

struct CParserRig {
  CKorvoDC dc;
  CParserRemote remote;
  CMorvaneParser parser;
  CParserRig() {
    if (pSensFunc == nullptr) BringUpSensFunc();
    setBwConverters();
    dc.Init(0);
    remote.init(&dc, 1, 0, 0, 0, 0, 0, 0);
    parser.SetDataContainer(&dc);
    parser.SetRemote(&remote);
  }
};

// The values of every element of a container, taken once and set back before each input, so that
// an input finds the container as it was (what is no element, the remote's trace state, carries).
class CElementSnapshot {
 public:
  explicit CElementSnapshot(CDataContainer& dc) {
    m_Tab.InitDescriptors(CreateParaTab, CreateTabLen);
    Copy(dc, true);
  }
  void Restore(CDataContainer& dc) { Copy(dc, false); }

 private:
  void Copy(CDataContainer& dc, bool take) {
    for (long id = 0; id < CreateTabLen; ++id) {
      CUBPara* kept = m_Tab.GetDescriptor(id);
      CUBPara* live = dc.getPara(int32_t(id));
      if (kept == nullptr || live == nullptr) continue;
      if (take)
        kept->Copy(live);
      else
        live->Copy(kept);
    }
  }
  CParaTable m_Tab;
};

inline int KorvoParserOne(CParserRig* rig, const uint8_t* pData, size_t nSize) {
  constexpr size_t kHead = 44;
  if (nSize < kHead || nSize - kHead > kKosMaxData) return 0;
  typKOS_MSG_MEM_REF req{};
  const uint32_t n = uint32_t(nSize - kHead);
  if (exKOS_ReserveMessageMemory(&req, n, 0, 0) != 0) return 0;
  typSTANDARDMESSAGEHEADER* h = KOS_Header(req.buffer);
  for (uint32_t i = 0; i < kHdWords; ++i) h->w[i] = KOS_Get32(pData + 4 * i);
  // Objects of this device or common commands, most of the time.
  if (pData[0] & 1) h->w[kHdObject] = (pData[0] & 2 ? 0x020F0000u : 0x02830000u) | (h->w[kHdObject] & 0x1FF);
  h->w[kHdService] &= pData[1] & 1 ? 3 : 0xFFFFFFFF;
  h->w[kHdGroup] &= pData[2] & 1 ? 7 : 0xFFFFFFFF;
  if (n) std::memcpy(req.data, pData + kHead, n);
  const typSTANDARDMESSAGEHEADER before = *h;
  CParameter* set = rig->remote.newParameter();
  rig->parser.SetParameter(set);
  typKOS_MSG_MEM_REF reply{};
  typSTANDARDMESSAGEHEADER rh = *h;
  if ((h->w[kHdObject] >> 16) == 0x020F) {
    rig->parser.CommonCommands(&req, h, &reply, &rh);
    if (!set->isEmpty() || set->getError().IsError()) abort();
  } else {
    rig->parser.Parse(&req, h, &reply);
    rig->remote.sendParameter();
  }
  if (std::memcmp(&before, h, sizeof before) != 0) abort();
  if (n && std::memcmp(req.data, pData + kHead, n) != 0) abort();
  if (reply.buffer != nullptr && KOS_DataLength(reply.buffer) > 1468) abort();
  exKOS_ReleaseMessageMemory(&req);
  exKOS_ReleaseMessageMemory(&reply);
  return 0;
}

}  // namespace kzfuzz
