/*
 * Holds the two constant tables behind the unit's module search: where a module EEPROM may answer,
 * and which class serves the module found there. A module row repeats the EEPROM address of one
 * ModuleDesc entry and gives that entry's index as its slot, so both tables must change together:
 * slot 2 goes with address 213. The part number alone does not identify a row, since 85193024
 * stands for both the mainboard and the IF section, told apart by hardware code and address.
 */
#include "DrvModule/modfactory.h"

// ---- the search tables --------------------------------------------------------------------------

const MODEBADDR CUnit::ModuleDesc[] = {
    {BUS_I2C, CEEProm::EEPROM_TYPE2, 64},   // preselector
    {BUS_SPI, CEEProm::EEPROM_TYPE5, 199},  // RF converter
    {BUS_SPI, CEEProm::EEPROM_TYPE5, 213},  // synthesizer
    {BUS_I2C, CEEProm::EEPROM_TYPE2, 192},  // IF section
    {BUS_I2C, CEEProm::EEPROM_TYPE2, 0},    // mainboard
};
// Taken from the array itself, so a new row needs no second edit here.
const uint32_t CUnit::m_nModuleDescLen = sizeof ModuleDesc / sizeof ModuleDesc[0];

// The class name is used twice, as the owner of CreateModule and as text, so the factory and the
// stored name cannot differ: CSynRfc1 gives CSynRfc1::CreateModule and "CSynRfc1".
#define ROW(part, hw, addr, slot, def, cls) {part, hw, addr, slot, def, cls::CreateModule, #cls, 0, 0, 0}
const MODULELIST_TYPE CUnit::ModuleList[] = {
    ROW(72048315, 0, 213, 2, 0, CSynRfc1),
    ROW(72048315, 1, 213, 2, 0, CSynRfc1),
    ROW(72048322, 0, 213, 2, 0, CSynRfc1),
    ROW(72048339, 0, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048339, 1, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048339, 2, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048339, 3, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048339, 4, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048339, 5, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048339, 6, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048339, 7, 213, 2, 1, CSynRfc1TRVM),
    ROW(72048346, 3, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048346, 4, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048346, 5, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048346, 6, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048346, 7, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048346, 15, 213, 2, 0, CSynRfc1TRVM),
    ROW(72048353, 0, 199, 1, 0, CSynRfc2),
    ROW(52817063, 0, 199, 1, 0, CSynRfc2TRVM),
    ROW(52817063, 1, 199, 1, 1, CSynRfc2TRVM),
    ROW(72048360, 0, 199, 1, 0, CSynRfc2TRVM120MHz),
    ROW(72048360, 1, 199, 1, 0, CSynRfc2TRVM120MHz),
    ROW(72048360, 2, 199, 1, 0, CSynRfc2TRVM120MHz),
    ROW(72048360, 3, 199, 1, 0, CSynRfc2TRVM120MHz),
    ROW(72048377, 0, 199, 1, 0, CSynRfc2),
    ROW(85193024, 1, 0, 4, 1, CKZ720Mainboard),
    ROW(85193024, 0, 0, 4, 0, CKZ720Mainboard),
    ROW(85193024, 105, 192, 3, 1, CDSPIFKZ720Hw5),
    ROW(85193024, 104, 192, 3, 0, CDSPIFKZ720Hw4),
    ROW(85193024, 103, 192, 3, 0, CDSPIFKZ720),
    ROW(85193024, 102, 192, 3, 0, CDSPIFKZ720),
    ROW(85193024, 101, 192, 3, 0, CDSPIFKZ720),
    ROW(85193024, 100, 192, 3, 0, CDSPIFKZ720Hw0),
    ROW(85193031, 0, 64, 0, 0, CModPreselKZ720),
    ROW(85193031, 1, 64, 0, 0, CModPreselKZ720),
};
#undef ROW
const uint32_t CUnit::m_nModuleListLen = sizeof ModuleList / sizeof ModuleList[0];
