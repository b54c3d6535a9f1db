// The receiver's network duties: the LAN interface brought up from the LAN module's stored
// settings, the database's LAN elements kept in step with the IP stack, the listeners and the
// permanent remote clients, DHCP and link indications, and the device identity texts.
#include <cstdio>
#include <cstring>

#include "DrvInterface/hwdrv.h"
#include "DrvModule/lanmodule.h"
#include "Remote/listen.h"
#include "Remote/rs232scpi.h"
#include "RxLayer/ownports.h"
#include "RxLayer/receiver.h"
#include "Startup/startinet.h"
#include "database/container/datacontainer.h"
#include "database/datatypes/swversion.h"
#include "debug/testio.h"
#include "inet/netif.h"

namespace {

// The error a client gets when the interface refuses a LAN setting: "Hardware error".
constexpr CError kLanRefused{37, 0, 0};
// Measured data over TCP: datagrams of up to this size.
constexpr uint32_t kTcpDatagramMax = 65535;
// The firmware's build date.
constexpr const char* kBuildDate = "Mar 13 2012";

// An address of the database: four octets, index 0 the most significant.
uint32_t Octets(int16_t (CDataContainer::*get)(int16_t, CError*), CDataContainer& dc) {
  // Builds the address from the most significant octet down: 192, 168, 1, 10 become 0xC0A8010A.
  // The cast to uint8_t keeps the upper bits of the 16-bit element from spilling into octets
  // already shifted in.
  uint32_t v = 0;
  CError e;
  for (int16_t i = 0; i < 4; ++i) v = v << 8 | uint32_t(uint8_t((dc.*get)(i, &e)));
  return v;
}

}  // namespace

// Writes the four octets of an address into an element, from index 3 to 0.
#define RX_PUT_OCTETS(Setter, address)                                                        \
  for (int16_t i = 3; i >= 0; --i)                                                            \
  m_pDataContainer->Setter(int16_t(((address) >> (8 * (3 - i))) & 0xFF), i, this)

// Loads the module's stored settings into the member fields and into both the working and the
// persistent elements. StartNetwork attaches with these fields, so this has to run first. The
// settings are copied even if the interface failed to initialise; only the return value tells.
long CReceiver::InitRemoteIF() {
  if (m_pHwDrv == nullptr || m_pDataContainer == nullptr) return 0;
  CDataContainer& dc = *m_pDataContainer;
  const long ok = m_pHwDrv->InitRemoteIF(&m_DrvClient);
  dc.setIPTraceServer(CTestIO::GetIPTraceServer(), this);
  if (const uint8_t* eth = m_pHwDrv->GetEthernetAddress())
    for (int16_t i = 0; i < 6; ++i) dc.setEthernetAddress(eth[i], i, this);
  const char* addr = m_pHwDrv->GetLanAddress();
  const char* mask = m_pHwDrv->GetLanSubnetmask();
  const char* gw = m_pHwDrv->GetLanGateway();
  // A text the module does not supply counts as address 0, for the mask and the gateway too.
  m_ulLanAddress = addr != nullptr ? CRemoteIFEthernet::ParseDotted(addr) : 0;
  RX_PUT_OCTETS(setLanAddress, m_ulLanAddress);
  RX_PUT_OCTETS(setLanAddressPersistent, m_ulLanAddress);
  m_ulSubnetmask = mask != nullptr ? CRemoteIFEthernet::ParseDotted(mask) : 0;
  RX_PUT_OCTETS(setLanSubnetmask, m_ulSubnetmask);
  RX_PUT_OCTETS(setLanSubnetmaskPersistent, m_ulSubnetmask);
  m_ulGateway = gw != nullptr ? CRemoteIFEthernet::ParseDotted(gw) : 0;
  RX_PUT_OCTETS(setLanGateway, m_ulGateway);
  RX_PUT_OCTETS(setLanGatewayPersistent, m_ulGateway);
  const uint16_t usPort = uint16_t(m_pHwDrv->GetLanPort());
  dc.setLanPort(usPort, this);
  dc.setLanPortPersistent(usPort, this);
  // The mode for this run. setLanAutoConfigPersistent changes only the module's copy and leaves
  // this field alone, so a new mode waits for the next start.
  m_sLanConfigMode = m_pHwDrv->GetLanAutoConfig();
  dc.setLanAutoConfigPersistent(m_sLanConfigMode, this);
  if (m_pDrv != nullptr)
    if (const char* name = m_pDrv->GetDeviceName()) dc.setDeviceName(DB_STRING(name), this);
  return ok != 0 ? 1 : 0;
}

// The result points into m_szHostName, which the next call overwrites. A serial number of 1000 or
// more forms the name: 1234567 gives "vt-NAME-001234-567". Below that, or without a driver, the
// six bytes of the Ethernet address take its place.
const char* CReceiver::GetHostName() {
  CError e;
  const DB_STRING name = m_pDataContainer->getDeviceName();
  char acName[15] = {};
  // At most 14 characters are copied into 15 zeroed bytes, so the last one remains as terminator
  // and a longer device name is cut.
  std::memcpy(acName, name.c_str(), strnlen(name.c_str(), 14));
  const uint32_t n = m_pHwDrv != nullptr ? m_pHwDrv->GetSerialNumber() : 0;
  if (n / 1000 != 0) {
    std::snprintf(m_szHostName, sizeof m_szHostName, "vt-%s-%06d-%03d", acName, int(n / 1000), int(n % 1000));
  } else {
    uint8_t e6[6] = {};
    for (int16_t i = 0; i < 6; ++i) e6[i] = uint8_t(m_pDataContainer->getEthernetAddress(i, &e));
    std::snprintf(m_szHostName, sizeof m_szHostName, "vt-%s-%02x%02x%02x%02x%02x%02x", acName, e6[0], e6[1], e6[2],
                  e6[3], e6[4], e6[5]);
  }
  return m_szHostName;
}

// Needs the fields InitRemoteIF filled. Mode 1 and the default attach with the stored address and
// differ only in the last argument. If the remote interface is not an Ethernet one, unit 0 is
// used.
void CReceiver::StartNetwork(const char* pszHostName) {
  const char* device = m_pDrv != nullptr ? m_pDrv->GetRemoteIFName() : nullptr;
  auto* lan = m_pHwDrv != nullptr ? dynamic_cast<CRemoteIFEthernet*>(m_pHwDrv->GetRemoteIF()) : nullptr;
  const unsigned long ulUnit = lan != nullptr ? static_cast<unsigned long>(lan->GetIFUnit()) : 0;
  switch (m_sLanConfigMode) {
    case 1:
      attachEth(m_ulLanAddress, m_ulSubnetmask, m_szIfName, device, ulUnit, true);
      break;
    case 2:
      // With DHCP the address starts as 0 because the lease is to supply it. The client is
      // configured only on an interface that attached; HandleDHCPResponse picks up the answer.
      if (attachEth(0, m_ulSubnetmask, m_szIfName, device, ulUnit, false)) configureDHCP(m_szIfName, 0, pszHostName);
      break;
    default:
      attachEth(m_ulLanAddress, m_ulSubnetmask, m_szIfName, device, ulUnit, false);
      break;
  }
}

// Carries what the IP stack reports into the fields and the database, writing only values that
// differ from the fields. Passing true for bChanged refreshes the display even if the address is
// the same, which replaces the "waiting for DHCP" text when the lease repeats the stored address.
void CReceiver::UpdateLanInfo(bool bChanged) {
  unsigned long ulAddress = 0, ulMask = 0, ulGateway = 0;
  if (!GetLANIPAddress(m_szIfName, &ulAddress, &ulMask, &ulGateway)) return;
  // No lease yet.
  if (ulAddress != m_ulLanAddress && ulAddress != 0 && ulAddress != 0xFFFFFFFFu) {
    m_ulLanAddress = uint32_t(ulAddress);
    RX_PUT_OCTETS(setLanAddress, m_ulLanAddress);
    bChanged = true;
  }
  // This comes after the field has been updated, because the display text is made from
  // m_ulLanAddress.
  if (bChanged) UpdateIPAddressLCD();
  if (ulMask != m_ulSubnetmask) {
    m_ulSubnetmask = uint32_t(ulMask);
    RX_PUT_OCTETS(setLanSubnetmask, m_ulSubnetmask);
  }
  if (ulGateway != m_ulGateway) {
    m_ulGateway = uint32_t(ulGateway);
    RX_PUT_OCTETS(setLanGateway, m_ulGateway);
  }
}

// The status is read at offset 4 and the address at offset 8, four bytes each, hence the minimum
// of 12 bytes. A shorter answer is ignored.
long CReceiver::HandleDHCPResponse(const uint8_t* pResponse, size_t size) {
  if (size < 12) return 0;
  const uint32_t ulStatus = inet::netif::get32(pResponse + 4);
  switch (ulStatus) {
    case 1: case 2: case 5: case 8: case 10:
      return 0;
    case 9: case 12:
      return 1;
    // Any status not listed above counts as a lease. The database does not take the address from
    // this message: UpdateLanInfo asks the IP stack for what is really in force.
    default:
      m_ulDhcpAddress = inet::netif::get32(pResponse + 8);
      m_ulDhcpLeaseValid = 1;
      UpdateLanInfo(true);
      return 1;
  }
}

// Network signals are handled here first and then passed on to the base class. A signal with any
// other number returns 0 without reaching it.
long CReceiver::OSDispatcher(OSSIGNAL* pSig) {
  const auto* p = reinterpret_cast<const uint8_t*>(pSig);
  switch (SigNoOf(pSig)) {
    case inet::netif::kDhcpResponse:
      HandleDHCPResponse(p, os::sigsize(pSig));
      break;
    case inet::netif::kLinkUp:
      HandleEthernetInterfaceUp(m_szIfName, m_ulGateway);
      // StartNetwork configures DHCP in mode 2 only, so in mode 1 no lease answer brings the
      // address in. The stack is therefore asked when the link comes up.
      if (m_pDataContainer->getLanAutoConfigPersistent() == 1) UpdateLanInfo(false);
      break;
    case inet::netif::kLinkDown:
      HandleEthernetInterfaceDown(m_szIfName);
      break;
    default:
      return 0;
  }
  return CSignalHandler::OSDispatcher(pSig);
}

// ---- identity -------------------------------------------------------------------------------------

long CReceiver::GetSwVersion(long lIndex, bool& bBeta, long& lMajor, long& lMinor, long& lYear, long& lMonth,
                             long& lDay, long& lBuild) {
  // All results are cleared first, so a caller gets defined values even when the call returns 0.
  // The build number stays 0 for every index but 0, since the driver is not asked for one.
  bBeta = false;
  lMajor = lMinor = lYear = lMonth = lDay = lBuild = 0;
  if (lIndex != 0) {
    if (m_pHwDrv == nullptr) return 0;
    return m_pHwDrv->GetSwVersion(lIndex, bBeta, lMajor, lMinor, lYear, lMonth, lDay);
  }
  // Bits 8 to 15 hold the major number, bits 0 to 7 the minor one and bit 31 the beta mark:
  // 0x80000312 is beta 3.18.
  const uint32_t ulVersion = m_pDataContainer->getMajorMinorVersion();
  lMajor = long((ulVersion >> 8) & 0xFF);
  lMinor = long(ulVersion & 0xFF);
  bBeta = (ulVersion >> 31) != 0;
  lBuild = long(m_pDataContainer->getMorvaneSignature());
  int32_t m = 0, d = 0, y = 0;
  parseDATE(kBuildDate, m, d, y);
  lYear = y, lMonth = m, lDay = d;
  return 1;
}

void CReceiver::SetSwVersions() {
  CDataContainer& dc = *m_pDataContainer;
  for (int16_t i = 0; i < 5; ++i) {
    bool bBeta = false;
    long a = 0, b = 0, y = 0, m = 0, d = 0, build = 0;
    // An index without a version is skipped and its element keeps what it had.
    if (!GetSwVersion(i, bBeta, a, b, y, m, d, build)) continue;
    LocDatSwVersion v;
    v.setVersion(bBeta, int32_t(a), int32_t(b), int32_t(y), int32_t(m), int32_t(d), uint32_t(build));
    dc.setConfSwVersion(DB_STRING(v.c_str()), i, this);
  }
  // Index 0 above needs only the container, so the driver is not required until the oscillator's
  // calibration values are read.
  if (m_pHwDrv == nullptr) return;
  long lValue = 0, d0 = 0, d1 = 0, d2 = 0;
  m_pHwDrv->GetCalOCXOValues(&lValue, &d0, &d1, &d2);
  dc.setCalOCXODate(int16_t(d0), 0, this);
  dc.setCalOCXODate(int16_t(d1), 1, this);
  dc.setCalOCXODate(int16_t(d2), 2, this);
  dc.setCalOCXOVal(int16_t(lValue), this);
}

long CReceiver::SetDeviceProps() {
  const uint32_t n = m_pHwDrv != nullptr ? m_pHwDrv->GetSerialNumber() : 0;
  char acText[24] = "---.---/---";
  // The number is split into groups of three digits: 1234567 becomes "001.234/567". Serial number
  // 0, or no driver, leaves the dashes.
  if (n != 0)
    std::snprintf(acText, sizeof acText, "%03d.%03d/%03d", int(n / 1000000), int(n % 1000000 / 1000), int(n % 1000));
  m_pDataContainer->setSerialNumber(DB_STRING(acText), this);
  return 1;
}

// This receiver has no front-panel display.
bool CReceiver::HasLCD() { return m_pDrv != nullptr && m_pDrv->hasLCD() != 0; }

void CReceiver::SetLCD() {
  if (!HasLCD()) return;
  if (m_sLanConfigMode == 2 && !m_ulDhcpLeaseValid)
    PrintLCD("IP: waiting for DHCP", 0, 0);
  else
    UpdateIPAddressLCD();
}

void CReceiver::UpdateIPAddressLCD() {
  if (!HasLCD()) return;
  char acIp[24], acText[24];
  std::snprintf(acIp, sizeof acIp, "IP: %d.%d.%d.%d", int(m_ulLanAddress >> 24), int(m_ulLanAddress >> 16 & 255),
                int(m_ulLanAddress >> 8 & 255), int(m_ulLanAddress & 255));
  // Padding to 20 characters wipes the remains of a longer earlier text; "IP: waiting for DHCP" is
  // exactly that long.
  std::snprintf(acText, sizeof acText, "%-20s", acIp);
  PrintLCD(acText, 0, 0);
}

void CReceiver::PrintLCD(const char*, long, long) {}

// ---- database changes -------------------------------------------------------------------------------

void CReceiverMon::setDatabaseInitReady(bool, CParameterInterface*) {
  // The port comes from the database, so the listeners wait until it is ready, and they start only
  // if the network was started.
  if (m_ulNetworkStarted) StartNetworkListeners(m_pDataContainer->getLanPort());
}

// A LAN value the interface or the LAN module refused: the client hears of it at once, and once
// the change set is through, the database takes back what the interface and the module hold.
void CReceiver::LanRefused(CParameterInterface* from) {
  // A change without an originator has nobody to tell, yet the values are still restored.
  if (from != nullptr) m_pDataContainer->setError(kLanRefused, this, from);
  // The flag merges several refusals into one restore signal, for instance when address and mask
  // are refused in the same change set.
  if (!m_bLanRestorePending) {
    m_bLanRestorePending = true;
    Send(new CSignal(kLanRestore), false, true);
  }
}

void CReceiver::RestoreLan() {
  // Cleared before the work begins, so that a refusal from now on can request another restore.
  m_bLanRestorePending = false;
  CDataContainer& dc = *m_pDataContainer;
  // Writes the four octets only if the element differs from the value in force, so elements that
  // already agree cause no further changes.
  auto restore = [&](int16_t (CDataContainer::*get)(int16_t, CError*),
                     void (CDataContainer::*set)(int16_t, int16_t, CParameterInterface*), uint32_t ulValue) {
    if (Octets(get, dc) != ulValue)
      for (int16_t i = 3; i >= 0; --i) (dc.*set)(int16_t((ulValue >> (8 * (3 - i))) & 0xFF), i, this);
  };
  // The working elements go back to the fields, which ApplyLan changes only after the interface
  // has accepted a value.
  restore(&CDataContainer::getLanAddress, &CDataContainer::setLanAddress, m_ulLanAddress);
  restore(&CDataContainer::getLanSubnetmask, &CDataContainer::setLanSubnetmask, m_ulSubnetmask);
  restore(&CDataContainer::getLanGateway, &CDataContainer::setLanGateway, m_ulGateway);
  // The persistent elements are restored from the module's own copy, which cannot be read without
  // a driver.
  if (m_pHwDrv == nullptr) return;
  auto stored = [](const char* text) { return text != nullptr ? CRemoteIFEthernet::ParseDotted(text) : 0u; };
  restore(&CDataContainer::getLanAddressPersistent, &CDataContainer::setLanAddressPersistent,
          stored(m_pHwDrv->GetLanAddress()));
  restore(&CDataContainer::getLanSubnetmaskPersistent, &CDataContainer::setLanSubnetmaskPersistent,
          stored(m_pHwDrv->GetLanSubnetmask()));
  restore(&CDataContainer::getLanGatewayPersistent, &CDataContainer::setLanGatewayPersistent,
          stored(m_pHwDrv->GetLanGateway()));
  if (dc.getLanPortPersistent() != uint16_t(m_pHwDrv->GetLanPort()))
    dc.setLanPortPersistent(uint16_t(m_pHwDrv->GetLanPort()), this);
  if (dc.getLanAutoConfigPersistent() != m_pHwDrv->GetLanAutoConfig())
    dc.setLanAutoConfigPersistent(m_pHwDrv->GetLanAutoConfig(), this);
}

// Gives the interface the element's address through `change`; the field follows on success.
bool CReceiver::ApplyLan(int16_t (CDataContainer::*get)(int16_t, CError*), int (*change)(const char*, unsigned long),
                         uint32_t& ulField, CParameterInterface* from) {
  // The whole address is read back from the container, which already holds the new octet; that is
  // why the setters ignore their index and value. On refusal ulField keeps the old address, the
  // one RestoreLan returns to.
  const uint32_t ulNew = Octets(get, *m_pDataContainer);
  if (!change(m_szIfName, ulNew)) {
    LanRefused(from);
    return false;
  }
  ulField = ulNew;
  return true;
}

void CReceiverMon::setLanAddress(int16_t, int16_t, CParameterInterface* from) {
  if (ApplyLan(&CDataContainer::getLanAddress, &ChangeIPAddress, m_ulLanAddress, from))
    UpdateIPAddressLCD();
}

// Takes the octets of the serial address element but changes the same interface and the same field
// as setLanAddress.
void CReceiverMon::setSerialIPAddress(int16_t, int16_t, CParameterInterface* from) {
  ApplyLan(&CDataContainer::getSerialIPAddress, &ChangeIPAddress, m_ulLanAddress,
           from);
}

void CReceiverMon::setLanSubnetmask(int16_t, int16_t, CParameterInterface* from) {
  ApplyLan(&CDataContainer::getLanSubnetmask, &ChangeSubnetmask, m_ulSubnetmask,
           from);
}

void CReceiverMon::setLanGateway(int16_t, int16_t, CParameterInterface* from) {
  ApplyLan(&CDataContainer::getLanGateway, &ChangeDefaultGateway, m_ulGateway, from);
}

// The persistent values go to the LAN module for the next start; one it refuses is reported and
// the element takes back what the module keeps.
#define RX_PERSISTENT_ADDRESS(Stem, Module)                                                       \
  void CReceiverMon::set##Stem##Persistent(int16_t, int16_t, CParameterInterface* from) {            \
    if (m_pHwDrv == nullptr) return;                                                              \
    char acText[16];                                                                              \
    CRemoteIFEthernet::PrintDotted(Octets(&CDataContainer::get##Stem##Persistent, *m_pDataContainer), acText); \
    if (m_pHwDrv->Set##Module(reinterpret_cast<const signed char*>(acText)) != 0) LanRefused(from); \
  }
RX_PERSISTENT_ADDRESS(LanAddress, LanAddress)
RX_PERSISTENT_ADDRESS(LanSubnetmask, LanSubnetmask)
RX_PERSISTENT_ADDRESS(LanGateway, LanGateway)
#undef RX_PERSISTENT_ADDRESS

void CReceiverMon::setLanPortPersistent(uint16_t usPort, CParameterInterface* from) {
  if (m_pHwDrv != nullptr && m_pHwDrv->SetLanPort(usPort) != 0) LanRefused(from);
}

void CReceiverMon::setLanAutoConfigPersistent(int16_t sMode, CParameterInterface* from) {
  if (m_pHwDrv != nullptr && m_pHwDrv->SetLanAutoConfig(sMode) != 0) LanRefused(from);
}

// There is no separate serial port number: this moves the same listeners as setLanPort.
void CReceiverMon::setSerialPort(uint16_t usPort, CParameterInterface* from) { setLanPort(usPort, from); }

void CReceiverMon::setIPTraceServer(uint32_t ulAddress, CParameterInterface* from) {
  if (m_pHwDrv == nullptr) return;
  const MODULE_ERROR_TYPE e = m_pHwDrv->SetIPTraceServer(ulAddress);
  // The module's error goes to the client as it is. Unlike LanRefused, this requests no restore of
  // the element.
  if (e.m_nType != 0 && from != nullptr) m_pDataContainer->setError(CError(e.m_nType, e.m_nCode, e.m_nValue), this, from);
}

#undef RX_PUT_OCTETS

// ---- listeners and permanent clients --------------------------------------------------------------

void CReceiver::StartNetworkListeners(uint16_t usPort) {
  // Listeners that exist are kept, so a second call does not move them to another port; setLanPort
  // does that.
  if (m_pListen[0] == nullptr) {
    m_pListen[0] = new CListen;
    m_pListen[0]->SetService("SCPI");
    m_pListen[0]->Init(m_pDataContainer, usPort, 0, 0);
  }
  if (m_pListen[1] == nullptr) {
    m_pListen[1] = new CListen;
    // Buffer size and non-blocking mode are set before Init opens the service. Non-blocking
    // sending keeps a slow client from holding up the sender of measured data.
    m_pListen[1]->SetSendBuffer(kTcpDatagramMax);
    m_pListen[1]->SetNonBlocking(1);
    m_pListen[1]->SetService("measured data");
    m_pListen[1]->Init(m_pDataContainer, usPort, kDataPortOffset, 0);
  }
  InitRemoteClients();
}

// The serial SCPI session lives for the whole run (no session where the program opened no serial
// port). The binary-protocol remote joins it once it exists.
void CReceiver::InitRemoteClients() {
  // A failed serial session is only logged, and the binary-protocol client is still tried.
  if (StartRS232Session(m_pDataContainer) < 0) os::log("receiver: no SCPI session on the serial line");
  // The binary-protocol front end, component 0x02830000.
  if (m_pDataContainer->newClient(CRemoteClient::KIND_BINARY, 0x02830000, 0, 0, 0, 0, 0) < 0)
    os::log("receiver: no binary-protocol front end");
}

// Both listeners get the same base port; the data listener was given its offset in Init. Before
// the listeners exist this does nothing, and StartNetworkListeners later takes the port from the
// container.
void CReceiverMon::setLanPort(uint16_t usPort, CParameterInterface*) {
  for (CListen* p : m_pListen)
    if (p != nullptr) p->ChangePort(usPort);
}
