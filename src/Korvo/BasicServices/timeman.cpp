// The time manager (registered time drivers, arming, passing the set on, reference polling) and
// the node's own time driver.
#include "Korvo/BasicServices/timeman.h"

#include <cstring>

#include "OSLayer/inputpace.h"
#include "kernel/os.h"

namespace {
constexpr uint32_t kArmQueryUs = 2'000'000, kPollQueryUs = 500'000;
// While messages wait, the manager works this long and then lets the ranks below have a turn. The
// turn comes once what the work sent has been passed on at the manager's rank, which takes a few
// times the work itself; the wait ends at the bound, so that a process below that never waits
// still leaves the manager kWorkMs in every kWorkMs + kTurnMostMs.
constexpr uint32_t kWorkMs = 20, kTurnMostMs = 400;
}  // namespace

// ---- time manager ---------------------------------------------------------------------------------

CTimeMan::CTimeMan() : CBsService(kCptTimeMan, "VLT#BAS DETIMEMAN#20020122") {}

bool CTimeMan::Configuration(std::vector<uint8_t>& out) {
  for (uint32_t w : {m_bTimeSet, m_bMasterRegistered, m_bPolling, m_nPeriodS, m_nRefNa, m_nRefCpt}) Put32(out, w);
  return true;
}

void CTimeMan::Decode(const Hdr& req, const uint8_t* data, uint32_t len) {
  switch (req.w[kHdObject]) {
    case kObjTimeArm:
      if (!NeedService(req, kSvcSet) || Short(req, len, 8, true)) return;
      if (!TimeHeld({KOS_Get32(data), KOS_Get32(data + 4)})) {
        BS_FAULT(kBsNothing, 1, "Time out of range");
        Reply(req, kBsNothing);
        return;
      }
      m_Arm = {KOS_Get32(data), KOS_Get32(data + 4)};
      ArmAll();
      m_bPassedOn = 0;
      Reply(req, 0);
      return;
    case kObjTimeSet:
      if (!NeedService(req, kSvcNotify)) return;
      if (m_bPassedOn == 0) {
        PassOnSet();
        m_bPassedOn = 1;
      }
      m_bTimeSet = 1;
      return;
    case kObjTimeStatus: {
      if (!NeedService(req, kSvcGet)) return;
      uint8_t d[16];
      PutStamp(d);
      KOS_Put32(d + 8, m_bTimeSet);
      KOS_Put32(d + 12, m_bMasterRegistered);
      Reply(req, 0, d, 16);
      return;
    }
    case kObjTimeRegister:
      if (!NeedService(req, kSvcNotify) || Short(req, len, 4, false)) return;
      // A notification has no reply: a refusal is known from the fault log only.
      if (!Register({req.w[kHdSrcNa], req.w[kHdSrcCpt], KOS_Get32(data)})) {
        BS_FAULT(kKosTableFull, 1, "Time driver list full");
        return;
      }
      if (KOS_Get32(data) != 0) m_bMasterRegistered = 1;
      return;
    case kObjTimePolling:
      if (!NeedService(req, kSvcSet) || Short(req, len, 16, true)) return;
      m_bPolling = KOS_Get32(data);
      m_nPeriodS = KOS_Get32(data + 4);
      m_nRefNa = KOS_Get32(data + 8);
      m_nRefCpt = KOS_Get32(data + 12);
      m_nCycles = 0;
      Reply(req, 0);
      return;
    default:
      InvalidCommand();
  }
}

// A driver registers again at every session end (this manager may have been stopped in it and
// come back empty): the same driver is listed once, so it is armed once per arm. False when the
// list is full; the node's own driver always finds its place.
bool CTimeMan::Register(const Driver& drv) {
  bool ownListed = false;
  for (Driver& d : m_Drivers) {
    if (d.na == drv.na && d.cpt == drv.cpt) {
      d.master = drv.master;
      return true;
    }
    ownListed = ownListed || (d.na == kNaLocal && d.cpt == kCptTimeDrv);
  }
  const bool own = drv.na == kNaLocal && drv.cpt == kCptTimeDrv;
  if (!BS_TableTakes(m_Drivers.size(), kTimeDriverCapacity, own, ownListed)) return false;
  m_Drivers.push_back(drv);
  return true;
}

// The link session ended: the drivers it registered go with it. Every address other than this
// node's own was reached through the session, as the routes that a session end forgets; the next
// client must not be armed for them.
void CTimeMan::SessionEnd() {
  std::erase_if(m_Drivers, [](const Driver& d) { return d.na != kNaLocal; });
}

// Every driver's answer to an arm is only consumed, within 2 s, whatever arms came since. The
// queries of one arm have consecutive ids, but where the ids start again at 0, and are kept as
// one run.
void CTimeMan::ArmAll() {
  uint8_t d[8];
  KOS_Put32(d, m_Arm.low);
  KOS_Put32(d + 4, m_Arm.high);
  const CPendingQueries::Callback consumed = [](bool, const Hdr*, const uint8_t*, uint32_t) {};
  uint32_t first = 0, n = 0;
  for (const Driver& drv : m_Drivers) {
    Hdr h;
    uint32_t inv = NextInvocation();
    BS_PrepareHeader(h, m_nComponent, drv.na, drv.cpt, kObjTimeArm, kSvcSet, inv);
    if (uint32_t r = SendToComponent(h, d, 8); r != 0) {
      BS_FAULT(r, 2, "Arm time driver");
      break;
    }
    if (n != 0 && inv != first + n) {
      m_PQ.AddRun(kArmQueryUs, first, n, consumed);
      n = 0;
    }
    if (n++ == 0) first = inv;
  }
  if (n != 0) m_PQ.AddRun(kArmQueryUs, first, n, consumed);
}

void CTimeMan::PassOnSet() {
  for (const Driver& drv : m_Drivers) {
    if (drv.master == 1) continue;
    Hdr h;
    BS_PrepareHeader(h, m_nComponent, drv.na, drv.cpt, kObjTimeSet, kSvcNotify, NextInvocation());
    if (uint32_t r = SendToComponent(h, nullptr, 0); r != 0) BS_FAULT(r, 2, "Set time driver");
  }
}

// An arm sends a message to every listed driver, which the communication manager and the LAN
// driver pass on at the manager's rank: arms in a row would keep the processor from the web
// server and everything else below for as long as they come.
void CTimeMan::Pace() {
  const uint64_t now = os::now_tb();
  if (now - m_tbWork < os::ms_to_ticks(kWorkMs)) return;
  if (KOS_QueuedMessages(m_nComponent) != 0) CInputPace::AwaitTurn(kTurnMostMs);
  m_tbWork = os::now_tb();
}

void CTimeMan::Cycle() {
  CBsService::Cycle();
  Pace();
  if (!m_bPolling) return;
  // A cycle follows each read of at most 10 ms: 100 cycles are about a second.
  if (++m_nCycles < uint64_t(m_nPeriodS) * 100) return;
  m_nCycles = 0;
  if (m_nPeriodS == 0) m_bPolling = 0;
  Hdr h;
  uint32_t inv = NextInvocation();
  BS_PrepareHeader(h, m_nComponent, m_nRefNa, m_nRefCpt, kObjTimeStatus, kSvcGet, inv);
  if (uint32_t r = SendToComponent(h, nullptr, 0); r != 0) {
    BS_FAULT(r, 2, "Poll reference");
    return;
  }
  m_PQ.AddTo(kPollQueryUs, inv, m_nRefNa, m_nRefCpt,
             [this](bool expired, const Hdr*, const uint8_t* d, uint32_t len) { FromReference(expired, d, len); });
}

void CTimeMan::FromReference(bool expired, const uint8_t* data, uint32_t len) {
  if (expired || len < 12 || KOS_Get32(data + 8) == 0 || !TimeHeld({KOS_Get32(data), KOS_Get32(data + 4)})) return;
  m_Arm = {KOS_Get32(data), KOS_Get32(data + 4)};
  m_bTimeSet = 1;
  ArmAll();
  PassOnSet();
}

// ---- time driver ------------------------------------------------------------------------------------

CBsTimeDriver::CBsTimeDriver() : CBsService(kCptTimeDrv, "VLT#Time Driver#20020812") { m_nVersion = 1; }

void CBsTimeDriver::Decode(const Hdr& req, const uint8_t* data, uint32_t len) {
  switch (req.w[kHdObject]) {
    case kObjTimeArm: {
      if (req.w[kHdService] != kSvcSet || Short(req, len, 8, true)) return;
      if (!TimeHeld({KOS_Get32(data), KOS_Get32(data + 4)})) {
        BS_FAULT(kBsNothing, 1, "Time out of range");
        Reply(req, kBsNothing);
        return;
      }
      m_Armed = {KOS_Get32(data), KOS_Get32(data + 4)};
      exTDR_ArmBigTime(m_Armed);
      m_bSet = 0;
      Reply(req, 0);
      return;
    }
    case kObjTimeSet:
      if (req.w[kHdService] != kSvcNotify || m_bSet == 1) return;
      if (exTDR_SetBigTime(m_Armed) == 0) m_bSet = 1;
      return;
    default:
      BS_FAULT(kBsInvalidCommand, 1, "InvalidCommand");
  }
}

void CBsTimeDriver::Cycle() {
  if (m_bFirstCycle) {
    m_bFirstCycle = false;
    Hdr h;
    BS_PrepareHeader(h, m_nComponent, kNaLocal, kCptTimeMan, kObjTimeRegister, kSvcNotify, NextInvocation());
    uint8_t one[4];
    KOS_Put32(one, 1);
    if (SendToComponent(h, one, 4) != 0) BS_FAULT(kKosNoComponent, 1, "TDR");
  }
  uint32_t r = m_PQ.Check();
  if (r != 0) BS_FAULT(r, 2, "Pending query");
}

void CBsTimeDriver::Forward(typKOS_MSG_DESCRIPTOR& d) {
  exKOS_DiscardMessage(&d);
  BS_FAULT(kBsInvalidCommand, 2, "Nothing to forward");
}

void BS_DeTimeMan() { BS_ServiceProcess<CTimeMan>(); }
void TDR_BS() { BS_ServiceProcess<CBsTimeDriver>(); }
