/*
 * Finds the receiver's modules, owns them in a table of instances by slot, and runs their test
 * points in turn. Init must come first, because it enters the buses through which
 * SearchAndCreateModules reads the EEPROMs. An ident read there selects a ModuleList row, whose
 * create function makes the module; submodules and defaults then fill further slots. The later
 * classes add a lock for each bus and the board's own buses, driver and test-point links.
 * Test-point states and condition bits end up in the data container, if there is one.
 */
#include "DrvModule/unit.h"

#include "DrvInterface/hwdrvkz720.h"

#include <cstring>

#include "DrvLowLevel/hostbus_8260.h"
#include "DrvLowLevel/i2c8260.h"
#include "DrvLowLevel/spi_kz720.h"

using namespace moddata;

// Built once and never destroyed: nothing may close the buses while the program ends.
CKZ720Unit& Unit = *new CKZ720Unit;

// ---- construction -------------------------------------------------------------------------------

CUnit::CUnit() : m_pModuleData(new CModuleData), m_pEEProm(new CEEProm) {
  // The buffer is sized for the largest EEPROM type, so one allocation serves whichever type is
  // read.
  m_nEEPromBufferLen = 0;
  for (long t = 0; t < CEEProm::kTypes; t++)
    if (uint32_t(CEEProm::c_nEEPromLen[t]) > m_nEEPromBufferLen) m_nEEPromBufferLen = uint32_t(CEEProm::c_nEEPromLen[t]);
  m_pEEPromBuffer = new uint8_t[m_nEEPromBufferLen]();
}

CUnit::~CUnit() {
  // The receiver's unit lives for the whole run; this serves units made by tests.
  for (int32_t i = 0; i < m_nInstances; i++) delete m_aInstances[i].m_pModule;
  delete m_pHwDrv;
  delete[] m_pEEPromBuffer;
  delete m_pEEProm;
  delete m_pModuleData;
}

// Takes ownership of ee and deletes the old object. The argument must be neither null, since
// GetEEProm dereferences it, nor the object already held.
void CUnit::ReplaceEEProm(CEEProm* ee) {
  delete m_pEEProm;
  m_pEEProm = ee;
}

CHwDrvBase* CUnit::Init() {
  AddBuses();
  if (m_pHwDrv == nullptr) m_pHwDrv = CreateHwDrv();
  return m_pHwDrv;
}

void CUnit::AddBus(CBus* bus) {
  if (bus == nullptr) return;
  bus->Open();
  BUS_TYPE t = bus->GetBusId();
  // A bus with an id outside the table is left open but not entered. Replacing a bus at a used id
  // does not raise the count.
  if (t >= uint32_t(kMaxBuses)) return;
  if (m_apBuses[t] == nullptr) m_nBuses++;
  m_apBuses[t] = bus;
}

CEEProm* CUnit::GetEEProm(BUS_TYPE type) {
  // One EEPROM object serves all buses, so a pointer obtained earlier also moves to the bus chosen
  // here.
  m_pEEProm->SetBus(GetBus(type));
  return m_pEEProm;
}

// ---- module search ------------------------------------------------------------------------------

void CUnit::BuildIdent(const MODULELIST_TYPE& row, MODULEDATA_IDENT_TYPE* ident) {
  std::memset(ident->m_aRaw, 0, sizeof ident->m_aRaw);
  // Makes up an ident for a module whose own cannot be read: the part number goes to offset 12,
  // and the low eight bits of the hardware code to offset 17.
  Put16(ident->m_aRaw, 2);
  Put32(ident->m_aRaw + 12, row.m_nPartNumber);
  ident->m_aRaw[17] = uint8_t(row.m_nHwCode);
}

long CUnit::Identify(const MODEBADDR& desc, CModule** module, uint32_t* slot, long* listIndex) {
  *module = nullptr;
  if (desc.m_EEPromType == CEEProm::EEPROM_NONE) return kIdentNoEEProm;
  MODULEDATA_IDENT_TYPE ident;
  long r = m_pModuleData->ReadIdentBlock(GetEEProm(desc.m_BusType), desc.m_EEPromType, &ident,
                                         int32_t(desc.m_nAddress));
  if (r == CModuleData::kErrInvalid) return kIdentInvalid;
  if (r != 0) return kIdentNoEEProm;

  long row = -1;
  // The first pass also wants the address to match, so that one board type fitted at two addresses
  // can lead to two rows with different slots. The second pass accepts the type at another
  // address.
  for (uint32_t i = 0; i < m_nModuleListLen && row < 0; i++)
    if (ModuleList[i].m_nPartNumber == ident.PartNumber() && ModuleList[i].m_nHwCode == ident.HwCode() &&
        ModuleList[i].m_nAddress == desc.m_nAddress)
      row = long(i);
  for (uint32_t i = 0; i < m_nModuleListLen && row < 0; i++)
    if (ModuleList[i].m_nPartNumber == ident.PartNumber() && ModuleList[i].m_nHwCode == ident.HwCode())
      row = long(i);
  if (row < 0) return kIdentNone;

  const MODULELIST_TYPE& e = ModuleList[row];
  if (SlotTaken(e.m_nSlot)) {
    os::log("unit: module %lu/%lu at %ld: slot %lu already taken", (unsigned long)ident.PartNumber(),
            (unsigned long)ident.HwCode(), desc.m_nAddress, (unsigned long)e.m_nSlot);
    return kIdentSlotTaken;
  }
  *module = e.m_pfnCreate(this, desc.m_BusType, desc.m_EEPromType, desc.m_nAddress, &ident);
  *slot = e.m_nSlot;
  // The row is handed out so that the caller can follow its submodules; on the earlier returns
  // listIndex is left untouched.
  if (listIndex) *listIndex = row;
  return *module ? kIdentFound : kIdentNone;
}

long CUnit::CheckForModule(long address, CModule** module, uint32_t* slot) {
  *module = nullptr;
  const MODULELIST_TYPE* e = nullptr;
  // Goes by the address alone and takes the first row that has it. If the slot of that row is
  // taken, no later row is tried.
  for (uint32_t i = 0; i < m_nModuleListLen && !e; i++)
    if (ModuleList[i].m_nAddress == address) e = &ModuleList[i];
  if (!e) return 2;
  if (SlotTaken(e->m_nSlot)) return 2;
  MODULEDATA_IDENT_TYPE ident;
  BuildIdent(*e, &ident);
  *module = e->m_pfnCreate(this, BUS_I2C, CEEProm::EEPROM_NONE, address, &ident);
  *slot = e->m_nSlot;
  return 0;
}

void CUnit::SearchAndCreateModules() {
  for (uint32_t i = 0; i < m_nModuleDescLen; i++) {
    const MODEBADDR& d = ModuleDesc[i];
    if (d.m_EEPromType == CEEProm::EEPROM_NONE) continue;
    CModule* m = nullptr;
    uint32_t slot = 0;
    long row = -1;
    long r = Identify(d, &m, &slot, &row);
    // An unknown or invalid ident falls back to the address, except on SPI. A missing EEPROM or a
    // taken slot does not. Resetting row to -1 keeps CreateSubmodules from running for a module
    // made this way.
    if ((r == kIdentNone || r == kIdentInvalid) && d.m_BusType != BUS_SPI) {
      row = -1;
      r = CheckForModule(d.m_nAddress, &m, &slot);
    }
    if (m == nullptr) continue;
    // Until AddInstance accepts it, the module belongs to this loop, so a full table means
    // deleting it here.
    if (!AddInstance(m, slot)) {
      delete m;
      continue;
    }
    m->SetStatus(int32_t(r));
    os::log("unit: %.14s (%lu/%u) in slot %lu, status %ld", m->GetModuleName(),
            (unsigned long)m->GetPartNumber(), m->GetHwCode(), (unsigned long)slot, r);
    CreateSubmodules(d, m, row);
  }
  // Defaults come last, so that a module really found has the first claim to its slot.
  CreateDefaultModules();
}

void CUnit::CreateSubmodules(const MODEBADDR& desc, CModule* parent, long listIndex) {
  if (listIndex < 0 || uint32_t(listIndex) >= m_nModuleListLen) return;
  const MODULELIST_TYPE* cur = &ModuleList[listIndex];
  // Follows a chain in which each submodule's row may name the next. Since a created module
  // occupies its slot, a chain that leads back to an earlier row stops at the SlotTaken test.
  while (cur->m_bSubmodule && m_nInstances < kMaxInstances) {
    const MODULELIST_TYPE* sub = nullptr;
    for (uint32_t i = 0; i < m_nModuleListLen && !sub; i++)
      if (ModuleList[i].m_nHwCode == cur->m_nSubHwCode && ModuleList[i].m_nSlot == cur->m_nSubSlot)
        sub = &ModuleList[i];
    if (!sub || sub == cur || SlotTaken(sub->m_nSlot)) return;
    // A submodule shares its parent's EEPROM, hence the same ident, bus and address.
    MODULEDATA_IDENT_TYPE ident = parent->GetIdentifier();
    CModule* m = sub->m_pfnCreate(this, desc.m_BusType, desc.m_EEPromType, desc.m_nAddress, &ident);
    if (!m) return;
    if (!AddInstance(m, sub->m_nSlot)) {
      delete m;
      return;
    }
    m->SetStatus(parent->GetStatus());
    cur = sub;
  }
}

void CUnit::CreateDefaultModules() {
  for (uint32_t i = 0; i < m_nModuleListLen; i++) {
    const MODULELIST_TYPE& e = ModuleList[i];
    // When several default rows name one slot, the first that can be created takes it and the
    // later ones are skipped here.
    if (!e.m_bDefault || SlotTaken(e.m_nSlot)) continue;
    MODULEDATA_IDENT_TYPE ident;
    BuildIdent(e, &ident);
    CModule* m = e.m_pfnCreate(this, BUS_I2C, CEEProm::EEPROM_NONE, e.m_nAddress, &ident);
    if (!m) continue;
    m->SetStatus(0);
    if (!AddInstance(m, e.m_nSlot)) {
      delete m;
      continue;
    }
    os::log("unit: default %.14s (%s) in slot %lu", m->GetModuleName(), e.m_pszClass,
            (unsigned long)e.m_nSlot);
  }
}

// ---- instances ----------------------------------------------------------------------------------

bool CUnit::AddInstance(CModule* module, uint32_t slot) {
  // The slot is not tested for a duplicate; the callers above do that with SlotTaken. On false the
  // caller still owns the module.
  if (module == nullptr || m_nInstances >= kMaxInstances) return false;
  m_aInstances[m_nInstances++] = INSTANCE_TYPE{module, slot};
  return true;
}

CModule* CUnit::pGetInstanceById(uint32_t slot) const {
  for (int32_t i = 0; i < m_nInstances; i++)
    if (m_aInstances[i].m_nSlot == slot) return m_aInstances[i].m_pModule;
  return nullptr;
}

long CUnit::GetIdByInstance(const CModule* module) const {
  for (int32_t i = 0; i < m_nInstances; i++)
    if (m_aInstances[i].m_pModule == module) return long(m_aInstances[i].m_nSlot);
  return -1;
}

CModule* CUnit::pGetInstance(uint32_t partNumber) const {
  for (int32_t i = 0; i < m_nInstances; i++)
    if (m_aInstances[i].m_pModule->GetPartNumber() == partNumber) return m_aInstances[i].m_pModule;
  return nullptr;
}

CModule* CUnit::pGetFirstInstance(uint32_t* slot) {
  // The position is a single member shared by all callers, so two walks over the modules cannot be
  // nested.
  m_nCursor = 0;
  return pGetNextInstance(slot);
}

CModule* CUnit::pGetNextInstance(uint32_t* slot) {
  if (m_nCursor >= m_nInstances) return nullptr;
  const INSTANCE_TYPE& e = m_aInstances[m_nCursor++];
  if (slot) *slot = e.m_nSlot;
  return e.m_pModule;
}

CModule* CUnit::RemoveInstance(CModule* module) {
  for (int32_t i = 0; i < m_nInstances; i++) {
    if (m_aInstances[i].m_pModule != module) continue;
    // The last entry fills the gap: removing B from A, B, C, D leaves A, D, C. Positions therefore
    // change, which affects a walk in progress and the global test-point numbers. The module is
    // not deleted but goes back to the caller.
    m_aInstances[i] = m_aInstances[--m_nInstances];
    m_aInstances[m_nInstances] = INSTANCE_TYPE{nullptr, 0};
    return module;
  }
  return nullptr;
}

CModule* CUnit::RemoveInstanceById(uint32_t slot) {
  CModule* m = pGetInstanceById(slot);
  return m ? RemoveInstance(m) : nullptr;
}

CModule* CUnit::ExchangeInstance(CModule* oldModule, CModule* newModule) {
  for (int32_t i = 0; i < m_nInstances; i++)
    if (m_aInstances[i].m_pModule == oldModule) {
      // The new module inherits the slot and the position. The old one is handed back for the
      // caller to delete; if it is not found, null is returned and newModule stays with the
      // caller.
      m_aInstances[i].m_pModule = newModule;
      return oldModule;
    }
  return nullptr;
}

CModule* CUnit::ExchangeInstanceById(uint32_t slot, CModule* newModule) {
  for (int32_t i = 0; i < m_nInstances; i++)
    if (m_aInstances[i].m_nSlot == slot) {
      CModule* old = m_aInstances[i].m_pModule;
      m_aInstances[i].m_pModule = newModule;
      return old;
    }
  return nullptr;
}

// ---- test points --------------------------------------------------------------------------------

CTestpoint* CUnit::CheckNextTestpoint(uint32_t word) {
  if (m_nInstances == 0) return nullptr;
  // The table may have shrunk since the last call, so the position is checked before use.
  if (m_nTPInstance >= m_nInstances) m_nTPInstance = 0;
  const INSTANCE_TYPE cur = m_aInstances[m_nTPInstance];
  CTestpoint* tp = nullptr;
  // A module is called again on later calls until it reports the end of its round; then the turn
  // passes to the next. The unit's own condition bits are added to the caller's word.
  if (cur.m_pModule->CheckNextTestpoint(word | m_nDepend, &tp)) {
    m_nTPInstance = (m_nTPInstance + 1) % m_nInstances;
    // The module has finished its round: publish its readings (also with a single module,
    // where the position comes back to where it was).
    TESTPOINT_RECORD_TYPE rec;
    GetTestPoints(cur.m_nSlot, &rec);
    if (rec.m_nCount > 0 && m_pDataContainer) m_pDataContainer->setTestPointData(rec, int16_t(cur.m_nSlot));
  }
  return tp;
}

void CUnit::GetTestPoints(uint32_t slot, TESTPOINT_RECORD_TYPE* rec) const {
  rec->m_nCount = 0;
  CModule* m = pGetInstanceById(slot);
  if (!m) return;
  for (int32_t i = 0; i < CModule::kMaxTestpoints; i++) {
    CTestpoint* tp = m->GetTestpoint(i);
    if (!tp) continue;
    TESTPOINT_ENTRY_TYPE& e = rec->m_aEntry[rec->m_nCount++];
    std::memset(&e, 0, sizeof e);
    // At most 11 characters; the zeroed entry terminates them.
    std::memcpy(e.m_szName, tp->GetName(), strnlen(tp->GetName(), sizeof e.m_szName - 1));
    e.m_nValue = int16_t(tp->GetValue());
    e.m_nRangeState = uint8_t(tp->GetRangeState());
    // Without a selected entry the limits stay zero and m_nLimitsValid stays 0, so a reader must
    // check the flag before using them.
    if (const DEPEND_TYPE* d = tp->GetSelectedEntry()) {
      e.m_nLimitsValid = 1;
      e.m_nLower = d->m_nLower;
      e.m_nUpper = d->m_nUpper;
    }
  }
}

void CUnit::TPStateChanged(int32_t, CTestpoint*) {
  auto summary = [](CTestpoint* const* list, int32_t n) -> int16_t {
    for (int32_t i = 0; i < n; i++)
      if (list[i] && list[i]->GetRangeState() != 0) return 1;
    return 0;
  };
  if (!m_pDataContainer) return;
  // Each summary is worked out again from its whole list and not from the point that changed, so
  // that one point recovering does not hide another that is still out of range.
  m_pDataContainer->setStateVoltage(summary(m_apVoltTP, m_nVoltTP));
  m_pDataContainer->setStateFreq(summary(m_apFreqTP, m_nFreqTP));
  m_pDataContainer->setStateTemp(summary(m_apTempTP, m_nTempTP));
  m_pDataContainer->setStateICom(summary(m_apIComTP, m_nIComTP));
}

void CUnit::SetDepend(uint32_t) {
  // The word is rebuilt from zero, so a bit disappears once no module asks for it. The argument is
  // not used.
  uint32_t w = 0;
  for (int32_t i = 0; i < m_nInstances; i++) w |= m_aInstances[i].m_pModule->GetDepend();
  m_nDepend = w;
  SetStatus(w);
}

void CUnit::SetStatus(uint32_t word) {
  if (!m_pDataContainer) return;
  // Bit 24 set means warming up, while bit 26 works the other way round and means settling when
  // clear: 0x05000000 gives warming 1 and settling 0. Values are stored when they differ from what
  // the container holds.
  int16_t warming = (word & 0x01000000u) ? 1 : 0;
  if (warming != m_pDataContainer->getWarmingUp()) m_pDataContainer->setWarmingUp(warming);
  int16_t settling = (word & 0x04000000u) ? 0 : 1;
  if (settling != m_pDataContainer->getRefSettling()) m_pDataContainer->setRefSettling(settling);
}

CTestpoint* CUnit::LinkPrecondition(CTestpoint* t1, CTestpoint* t2) {
  // The result is t1 even when t2 is null or the precondition table is full, so a non-null return
  // does not prove that a link was made.
  if (t1 && t2) t1->AddPrecondition(t2);
  return t1;
}

CTestpoint* CUnit::AddPrecondition(CModule* m1, uint32_t i1, CModule* m2, uint32_t i2) {
  if (!m1 || !m2) return nullptr;
  return LinkPrecondition(m1->GetTestpoint(int32_t(i1)), m2->GetTestpoint(int32_t(i2)));
}

CTestpoint* CUnit::AddPrecondition(CModule* m1, const char* n1, CModule* m2, uint32_t i2) {
  if (!m1 || !m2) return nullptr;
  return LinkPrecondition(m1->GetTestpoint(n1), m2->GetTestpoint(int32_t(i2)));
}

CTestpoint* CUnit::AddPrecondition(CModule* m1, uint32_t i1, CModule* m2, const char* n2) {
  if (!m1 || !m2) return nullptr;
  return LinkPrecondition(m1->GetTestpoint(int32_t(i1)), m2->GetTestpoint(n2));
}

CTestpoint* CUnit::AddPrecondition(CModule* m1, const char* n1, CModule* m2, const char* n2) {
  if (!m1 || !m2) return nullptr;
  return LinkPrecondition(m1->GetTestpoint(n1), m2->GetTestpoint(n2));
}

void CUnit::RemovePrecondition(CModule* m1, uint32_t i1, CModule* m2, uint32_t i2) {
  if (!m1 || !m2) return;
  CTestpoint* t1 = m1->GetTestpoint(int32_t(i1));
  CTestpoint* t2 = m2->GetTestpoint(int32_t(i2));
  if (t1 && t2) t1->RemovePrecondition(t2);
}

void CUnit::AddTempTestpoint(CTestpoint* tp) {
  if (tp && m_nTempTP < kMaxTempTP) m_apTempTP[m_nTempTP++] = tp;
}
void CUnit::AddFreqTestpoint(CTestpoint* tp) {
  if (tp && m_nFreqTP < kMaxFreqTP) m_apFreqTP[m_nFreqTP++] = tp;
}
void CUnit::AddVoltTestpoint(CTestpoint* tp) {
  if (tp && m_nVoltTP < kMaxVoltTP) m_apVoltTP[m_nVoltTP++] = tp;
}
void CUnit::AddIComTestpoint(CTestpoint* tp) {
  if (tp && m_nIComTP < kMaxIComTP) m_apIComTP[m_nIComTP++] = tp;
}

CTestpoint* CUnit::GetTestpoint(uint32_t global) const {
  uint32_t before = 0;
  for (int32_t i = 0; i < m_nInstances; i++) {
    CModule* m = m_aInstances[i].m_pModule;
    uint32_t n = uint32_t(m->GetTestpointCount());
    // Numbers run through the modules in table order: with 3 points in the first and 4 in the
    // second, number 5 is point 2 of the second.
    if (before + n > global) return m->GetTestpoint(int32_t(global - before));
    before += n;
  }
  return nullptr;
}

CTestpoint* CUnit::GetTestpoint(uint32_t slot, long index) const {
  CModule* m = pGetInstanceById(slot);
  return m ? m->GetTestpoint(int32_t(index)) : nullptr;
}

// ---- receiver family: bus locks -----------------------------------------------------------------

CKZ9xxUnit::CKZ9xxUnit() = default;

// This runs before ~CUnit deletes the modules, so a module's destructor must not use a bus or its
// lock.
CKZ9xxUnit::~CKZ9xxUnit() {
  // Only units made by tests end; the receiver's unit lives for the whole run.
  for (auto* s : m_apSem)
    if (s) os::kill_sem(s);
  delete m_pSPIBus;
  delete m_pI2cBus;
  delete m_pHostBus;
}

CBus* CKZ9xxUnit::GetBus(BUS_TYPE type) {
  if (type >= uint32_t(kMaxBuses)) return nullptr;
  os::Pid me = os::current_process();
  // The same process may take a bus again without waiting, which would otherwise block it on its
  // own semaphore. The owner can equal the caller just when the caller entered it, so the test is
  // made without the lock.
  if (m_aNesting[type] > 0 && m_aOwner[type] == me) {
    m_aNesting[type]++;
    return CUnit::GetBus(type);
  }
  // The semaphore is made on first use: the unit is built before the kernel runs.
  if (m_apSem[type] == nullptr) m_apSem[type] = os::create_sem(1);
  os::wait_sem(m_apSem[type]);
  m_aOwner[type] = me;
  m_aNesting[type] = 1;
  return CUnit::GetBus(type);
}

// Each GetBus needs its own ReleaseBus from the process holding the bus: after two calls to
// GetBus, the first release lowers the nesting to 1 and the second frees the semaphore. A surplus
// release is ignored.
void CKZ9xxUnit::ReleaseBus(CBus* bus) {
  if (bus == nullptr) return;
  for (int32_t t = 0; t < kMaxBuses; t++) {
    if (m_apBuses[t] != bus) continue;
    if (m_aNesting[t] <= 0) return;
    if (--m_aNesting[t] == 0) {
      // The owner is cleared before the signal; afterwards it could wipe out the entry of the
      // process that takes the bus next.
      m_aOwner[t] = 0;
      if (m_apSem[t]) os::signal_sem(m_apSem[t]);
    }
    return;
  }
}

// ---- this receiver ------------------------------------------------------------------------------

void CKZ720Unit::AddBuses() {
  // The bus objects are made here rather than at static construction: their constructors may
  // touch the board, which is not up while static objects are built.
  if (!m_pHostBus) m_pHostBus = new CHostBus8260;
  // Existing objects are reused when Init is called again, though AddBus opens them once more.
  if (!m_pI2cBus) m_pI2cBus = new CI2c8260;
  if (!m_pSPIBus) m_pSPIBus = new CSPI_KZ720;
  AddBus(m_pHostBus);
  AddBus(m_pI2cBus);
  AddBus(m_pSPIBus);
}

CHwDrvBase* CKZ720Unit::CreateHwDrv() {
  auto* drv = new CHwDrvKZ720;
  // The driver gets its way back to the unit before it is handed out; CUnit keeps it in m_pHwDrv
  // and deletes it.
  drv->SetUnit(this);
  return drv;
}

// Must run once and after the modules have been created, since it looks them up by slot. A second
// call would append the links again, because AddPrecondition does not look for duplicates, until
// the 20 places of a point are used up.
void CKZ720Unit::InitTestpointPreconditions() {
  CModule* mb = pGetInstanceById(SLOT_MAINBOARD);
  CModule* syn = pGetInstanceById(SLOT_SYNTHESIZER);
  CModule* rfc = pGetInstanceById(SLOT_RFCONVERTER);
  CModule* ifs = pGetInstanceById(SLOT_IFSECTION);
  CModule* pre = pGetInstanceById(SLOT_PRESELECTOR);

  // Makes the given mainboard points preconditions of each point of m, so that when one of them
  // has failed too, CheckTestpoint blames the mainboard and not the module that depends on it.
  auto linkAll = [&](CModule* m, std::initializer_list<uint32_t> mbPoints) {
    if (!m) return;
    for (int32_t i = 0; i < m->GetTestpointCount(); i++)
      for (uint32_t p : mbPoints) AddPrecondition(m, uint32_t(i), mb, p);
  };
  if (mb) {
    linkAll(syn, {3, 4, 5, 7});
    linkAll(rfc, {3, 4, 5, 7});
    linkAll(ifs, {4, 5, 7});
    linkAll(pre, {4, 5, 3});
  }
  AddPrecondition(ifs, 1u, syn, 14u);

  // Gives null for an absent module, which the Add functions ignore, so a unit without some of its
  // modules needs no special case.
  auto tp = [](CModule* m, int32_t i) { return m ? m->GetTestpoint(i) : nullptr; };
  for (int32_t i : {5, 7, 11, 14}) AddFreqTestpoint(tp(syn, i));
  AddFreqTestpoint(tp(rfc, 12));
  AddFreqTestpoint(tp(ifs, 1));
  for (int32_t i : {8, 9, 10, 11}) AddTempTestpoint(tp(mb, i));
  AddTempTestpoint(tp(syn, 15));
  AddTempTestpoint(tp(rfc, 11));
  if (pre) AddTempTestpoint(tp(pre, 0));
}
