// A request that adds, changes or removes a destination of measured-data datagrams
// (element TraceUDP); the datagram distributor applies it.
#pragma once

#include <cstdint>

#include "database/datatypes/sensfunc.h"

struct TracUdp {
  enum : uint32_t { BROADCAST = 0xFFFFFFFFu };

  int32_t m_bDelete = 0;      // remove destinations instead of adding or changing one
  int32_t m_bAll = 0;         // with delete: every destination of the transport
  int32_t m_bDefault = 0;     // addresses the default destination (slot 0)
  int32_t m_bTagRequest = 0;  // changes the tags (else the sensor-function flags)
  int32_t m_bOn = 0;          // add the tags or flags (else remove them)
  int32_t m_bTcp = 0;         // over TCP (else UDP)
  uint32_t m_nAddress = 0;    // IPv4, a.b.c.d as a << 24 | b << 16 | c << 8 | d
  uint16_t m_nPort = 0;
  uint32_t m_nTags = 0;
  SENSFUNC_TYPE m_Flags;
  int32_t m_nListIndex = 0;   // destination list 0..9

  // "255.255.255.255" gives all ones; any other text is read as a dotted address. A text that
  // does not convert leaves all ones and returns 1; otherwise 0.
  long setIpAddr(const char* text);
  void addTag(uint32_t bits) { m_nTags |= bits; }
  void addFlag(const SENSFUNC_TYPE& f) { m_Flags |= f; }

  bool IsSame(const TracUdp& o) const {
    return m_bDelete == o.m_bDelete && m_bAll == o.m_bAll && m_bDefault == o.m_bDefault &&
           m_bTagRequest == o.m_bTagRequest && m_bOn == o.m_bOn && m_bTcp == o.m_bTcp &&
           m_nAddress == o.m_nAddress && m_nPort == o.m_nPort && m_nTags == o.m_nTags &&
           m_Flags == o.m_Flags && m_nListIndex == o.m_nListIndex;
  }
  friend bool operator==(const TracUdp& a, const TracUdp& b) { return a.IsSame(b); }
};

// The network stack's dotted-address conversion: one to four parts in decimal, octal (leading 0)
// or hex (leading 0x), the last part filling the remaining bytes. False when the text is not an
// address; *out then stays untouched.
bool ConvertDottedAddress(const char* text, uint32_t* out);
