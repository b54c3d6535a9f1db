// The module factories named by the unit's module list, one per module class.
//
// PLACEHOLDERS: the concrete module classes (synthesizers, RF converter, preselector, IF section,
// mainboard with its LAN module) are built elsewhere. Until then each factory makes a
// CModulePlaceholder that carries the identity, the fixed module name and the EEPROM location
// the real class would have; the task that builds a class replaces its factory's body with a
// call of that class's CreateModule. Nothing else needs to change.
#pragma once

#include "DrvModule/module.h"
#include "DrvModule/unit.h"

// Stands for a module class that is not built yet: a signal-path module with the base
// behaviour, reporting the class it stands for.
class CModulePlaceholder : public CModPresel {
 public:
  explicit CModulePlaceholder(const char* className) : m_pszClass(className) {}
  const char* GetClassName() const { return m_pszClass; }
  MODULE_ERROR_TYPE GetModuleError() override { return MODULE_ERROR_TYPE{0, 0, 0}; }
  int32_t SetFrequency(uint64_t) override { return 0; }
  int32_t GetModuleGain(long* gain) override {
    *gain = 0;
    return 0;
  }
  int32_t GetModuleGain_FromFreq(long* gain, uint64_t) override {
    *gain = 0;
    return 0;
  }
  int32_t CheckForErrors(CTestResult*) override { return 0; }
  // The mainboard's LAN module (made on the mainboard's EEPROM location), else null.
  CRemoteIF* GetRemoteIF(uint32_t i) const { return i == 0 ? m_pRemoteIF : nullptr; }
  ~CModulePlaceholder() override { delete m_pRemoteIF; }

  const char* m_pszClass;
  CRemoteIF* m_pRemoteIF = nullptr;
};

namespace modfactory {
CModule* SynRfc1(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);
CModule* SynRfc1TRVM(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);
CModule* SynRfc2(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);
CModule* SynRfc2TRVM(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);
CModule* SynRfc2TRVM120MHz(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);
CModule* KZ720Mainboard(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);
CModule* DSPIFKZ720Hw5(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);
CModule* DSPIFKZ720Hw4(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);
CModule* DSPIFKZ720(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);
CModule* DSPIFKZ720Hw0(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);
CModule* ModPreselKZ720(CUnit*, BUS_TYPE, CEEProm::EEPromTypes, long, MODULEDATA_IDENT_TYPE*);
}  // namespace modfactory
