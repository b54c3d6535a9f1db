// The time services: the time manager arms every registered time driver with a time to take
// over, passes on that the time was set and can take the time of a reference node; the node's
// own time driver arms and loads the mainboard's time registers.
#pragma once

#include <vector>

#include "Korvo/BasicServices/bs.h"

inline constexpr uint32_t kObjTimeArm = 0x02020200, kObjTimeSet = 0x02020201, kObjTimeStatus = 0x02020202,
                          kObjTimeRegister = 0x02020203, kObjTimePolling = 0x02020204;
// The most time drivers the manager holds, the node's own among them (it always has its place):
// every arm sends each of them a message and waits for its answer.
inline constexpr uint32_t kTimeDriverCapacity = 64;
// The last microsecond the receiver's clock shows, 2100-12-31 23:59:59.999999 UTC (its date ends in
// 2100): an arm with a later time is refused with 0x02020008, as one without a time is.
inline constexpr uint64_t kTimeLastUs = 4133980799999999ull;
inline bool TimeHeld(bigtime t) { return TDR_ToU64(t) <= kTimeLastUs; }

class CTimeMan : public CBsService {
 public:
  CTimeMan();
  struct Driver {
    uint32_t na, cpt, master;
  };
  const std::vector<Driver>& Drivers() const { return m_Drivers; }

 protected:
  void Decode(const Hdr& req, const uint8_t* data, uint32_t len) override;
  bool Configuration(std::vector<uint8_t>& out) override;
  void Cycle() override;
  void SessionEnd() override;

 private:
  bool Register(const Driver& drv);
  void ArmAll();
  void PassOnSet();
  void Pace();
  void FromReference(bool expired, const uint8_t* data, uint32_t len);

  std::vector<Driver> m_Drivers;
  bigtime m_Arm{};
  uint32_t m_bPassedOn = 0;
  uint32_t m_bTimeSet = 0, m_bMasterRegistered = 0, m_bPolling = 0, m_nPeriodS = 0, m_nRefNa = kNaUnset,
           m_nRefCpt = kCptTimeMan;
  uint32_t m_nCycles = 0;
  uint64_t m_tbWork = 0;   // time base: since when the manager works without a turn below
};

class CBsTimeDriver : public CBsService {
 public:
  CBsTimeDriver();

 protected:
  void Decode(const Hdr& req, const uint8_t* data, uint32_t len) override;
  void Cycle() override;
  void Forward(typKOS_MSG_DESCRIPTOR& d) override;
  // The manager may have been stopped in the ended session and come back without its drivers.
  void SessionEnd() override { m_bFirstCycle = true; }

 private:
  bigtime m_Armed{};
  uint32_t m_bSet = 1;   // nothing armed yet: a set loads nothing
  bool m_bFirstCycle = true;
};

void BS_DeTimeMan();
void TDR_BS();
