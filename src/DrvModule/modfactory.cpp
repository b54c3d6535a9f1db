#include "DrvModule/modfactory.h"

#include "DrvModule/modpreselkz720.h"

namespace {

CModule* Make(const char* className, const char* moduleName, CUnit* unit, BUS_TYPE bus,
              CEEProm::EEPromTypes type, long address, MODULEDATA_IDENT_TYPE* ident) {
  auto* m = new CModulePlaceholder(className);
  ident->SetName(moduleName);
  m->SetCreate(unit, bus, type, int32_t(address), ident);
  return m;
}

}  // namespace

namespace modfactory {

CModule* SynRfc1(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a, MODULEDATA_IDENT_TYPE* id) {
  return Make("CSynRfc1", "SYNTHESIZER", u, b, t, a, id);
}
CModule* SynRfc1TRVM(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a, MODULEDATA_IDENT_TYPE* id) {
  return Make("CSynRfc1TRVM", "SYNTHESIZER", u, b, t, a, id);
}
CModule* SynRfc2(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a, MODULEDATA_IDENT_TYPE* id) {
  return Make("CSynRfc2", "RFCONVERTER", u, b, t, a, id);
}
CModule* SynRfc2TRVM(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a, MODULEDATA_IDENT_TYPE* id) {
  return Make("CSynRfc2TRVM", "RFCONVERTER", u, b, t, a, id);
}
CModule* SynRfc2TRVM120MHz(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a, MODULEDATA_IDENT_TYPE* id) {
  return Make("CSynRfc2TRVM120MHz", "RFCONVERTER", u, b, t, a, id);
}
CModule* KZ720Mainboard(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a, MODULEDATA_IDENT_TYPE* id) {
  auto* m = static_cast<CModulePlaceholder*>(Make("CKZ720Mainboard", "KZ720MAIN", u, b, t, a, id));
  // The LAN module sits on the mainboard's EEPROM location.
  auto* lan = new CRemoteIF;
  id->SetName("REMOTE LAN");
  lan->SetCreate(u, b, t, int32_t(a), id);
  m->m_pRemoteIF = lan;
  return m;
}
CModule* DSPIFKZ720Hw5(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a, MODULEDATA_IDENT_TYPE* id) {
  return Make("CDSPIFKZ720Hw5", "IF SECTION", u, b, t, a, id);
}
CModule* DSPIFKZ720Hw4(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a, MODULEDATA_IDENT_TYPE* id) {
  return Make("CDSPIFKZ720Hw4", "IF SECTION", u, b, t, a, id);
}
CModule* DSPIFKZ720(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a, MODULEDATA_IDENT_TYPE* id) {
  return Make("CDSPIFKZ720", "IF SECTION", u, b, t, a, id);
}
CModule* DSPIFKZ720Hw0(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a, MODULEDATA_IDENT_TYPE* id) {
  return Make("CDSPIFKZ720Hw0", "IF SECTION", u, b, t, a, id);
}
CModule* ModPreselKZ720(CUnit* u, BUS_TYPE b, CEEProm::EEPromTypes t, long a, MODULEDATA_IDENT_TYPE* id) {
  return CModPreselKZ720::CreateModule(u, b, t, a, id);
}

}  // namespace modfactory

// ---- the search tables --------------------------------------------------------------------------

const MODEBADDR CUnit::ModuleDesc[] = {
    {BUS_I2C, CEEProm::EEPROM_TYPE2, 64},   // preselector
    {BUS_SPI, CEEProm::EEPROM_TYPE5, 199},  // RF converter
    {BUS_SPI, CEEProm::EEPROM_TYPE5, 213},  // synthesizer
    {BUS_I2C, CEEProm::EEPROM_TYPE2, 192},  // IF section
    {BUS_I2C, CEEProm::EEPROM_TYPE2, 0},    // mainboard
};
const uint32_t CUnit::m_nModuleDescLen = sizeof ModuleDesc / sizeof ModuleDesc[0];

#define ROW(part, hw, addr, slot, def, cls) {part, hw, addr, slot, def, modfactory::cls, "C" #cls, 0, 0, 0}
const MODULELIST_TYPE CUnit::ModuleList[] = {
    ROW(72048315, 0, 213, 2, 0, SynRfc1),
    ROW(72048315, 1, 213, 2, 0, SynRfc1),
    ROW(72048322, 0, 213, 2, 0, SynRfc1),
    ROW(72048339, 0, 213, 2, 0, SynRfc1TRVM),
    ROW(72048339, 1, 213, 2, 0, SynRfc1TRVM),
    ROW(72048339, 2, 213, 2, 0, SynRfc1TRVM),
    ROW(72048339, 3, 213, 2, 0, SynRfc1TRVM),
    ROW(72048339, 4, 213, 2, 0, SynRfc1TRVM),
    ROW(72048339, 5, 213, 2, 0, SynRfc1TRVM),
    ROW(72048339, 6, 213, 2, 0, SynRfc1TRVM),
    ROW(72048339, 7, 213, 2, 1, SynRfc1TRVM),
    ROW(72048346, 3, 213, 2, 0, SynRfc1TRVM),
    ROW(72048346, 4, 213, 2, 0, SynRfc1TRVM),
    ROW(72048346, 5, 213, 2, 0, SynRfc1TRVM),
    ROW(72048346, 6, 213, 2, 0, SynRfc1TRVM),
    ROW(72048346, 7, 213, 2, 0, SynRfc1TRVM),
    ROW(72048346, 15, 213, 2, 0, SynRfc1TRVM),
    ROW(72048353, 0, 199, 1, 0, SynRfc2),
    ROW(52817063, 0, 199, 1, 0, SynRfc2TRVM),
    ROW(52817063, 1, 199, 1, 1, SynRfc2TRVM),
    ROW(72048360, 0, 199, 1, 0, SynRfc2TRVM120MHz),
    ROW(72048360, 1, 199, 1, 0, SynRfc2TRVM120MHz),
    ROW(72048360, 2, 199, 1, 0, SynRfc2TRVM120MHz),
    ROW(72048360, 3, 199, 1, 0, SynRfc2TRVM120MHz),
    ROW(72048377, 0, 199, 1, 0, SynRfc2),
    ROW(85193024, 1, 0, 4, 1, KZ720Mainboard),
    ROW(85193024, 0, 0, 4, 0, KZ720Mainboard),
    ROW(85193024, 105, 192, 3, 1, DSPIFKZ720Hw5),
    ROW(85193024, 104, 192, 3, 0, DSPIFKZ720Hw4),
    ROW(85193024, 103, 192, 3, 0, DSPIFKZ720),
    ROW(85193024, 102, 192, 3, 0, DSPIFKZ720),
    ROW(85193024, 101, 192, 3, 0, DSPIFKZ720),
    ROW(85193024, 100, 192, 3, 0, DSPIFKZ720Hw0),
    ROW(85193031, 0, 64, 0, 0, ModPreselKZ720),
    ROW(85193031, 1, 64, 0, 0, ModPreselKZ720),
};
#undef ROW
const uint32_t CUnit::m_nModuleListLen = sizeof ModuleList / sizeof ModuleList[0];
