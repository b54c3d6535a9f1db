// Common base of the two modules that carry the first LO: conversion between receive and LO
// frequency, the synthesizer mode with its LO mode table, the per-MHz row index and the fixed
// scale of the synthesizer family's test converter.
#pragma once

#include <cstdint>

#include "DrvModule/module.h"
#include "DrvModule/synthtables.h"

class CSynRfc : public CModRFPath {
 public:
  static constexpr uint32_t kIndexEntries = 5210;  // LO 3700 .. 8909 MHz
  static constexpr uint64_t kIndexBaseMHz = 3700;
  static constexpr int32_t kErrLO = -1;            // LO outside the per-MHz index

  CSynRfc();
  ~CSynRfc() override = default;

  int32_t ConfigureTestconverter() override;
  uint32_t ReadMAX192_147(uint16_t address, uint8_t channel) override;
  int32_t SetFrequency(uint64_t f) override;
  virtual int32_t SetLO1(uint64_t lo);
  virtual int32_t SetMode(int32_t mode);

  uint64_t Rf2Lo(uint32_t rf) const { return uint64_t(rf) + m_nIF1 + uint64_t(int64_t(m_nFreqOffset)); }
  double Rf2Lo(double rf) const { return rf + m_lfIF1 + m_lfFreqOffset; }
  uint32_t Lo2Rf(uint64_t lo) const { return uint32_t(Lo2Rf64(lo)); }
  uint64_t Lo2Rf64(uint64_t lo) const { return lo - m_nIF1 - uint64_t(int64_t(m_nFreqOffset)); }
  double Lo2Rf(double lo) const { return lo - m_lfIF1 - m_lfFreqOffset; }
  static uint64_t ConvFreq(double v) { return uint64_t(v + 0.5); }
  int32_t SetFrequencyOffset(int32_t offset);
  int32_t GetFrequencyOffset() const { return m_nFreqOffset; }
  int32_t GetMode() const { return m_nMode; }
  int32_t Set_LO_Mode(bool on);
  bool GetLOMode() const { return m_nLOMode != 0; }

  // Row of the given mode's table for an LO in Hz; kErrLO when the LO lies outside the index or
  // the mode is not 0..2.
  static int32_t GetLOTabIndex(int32_t mode, uint64_t lo);
  int32_t GetTabIndex(int32_t mode, uint32_t rf) const { return GetLOTabIndex(mode, Rf2Lo(rf)); }

  // The row last selected, null before the first tune.
  const SYNTAB_ROW* GetRow() const;
  uint64_t GetLO() const { return m_nLO; }
  int32_t GetLOIndex() const { return m_nLOIndex; }
  int32_t GetRowIndex() const { return m_nRow; }
  uint16_t GetCPLDBase() const { return m_nCPLDBase; }

  // The mode tables shared by the synthesizer family and their per-MHz index.
  static SYNTAB_ROW* m_pModeTab[3];
  static uint32_t m_nModeLen[3];
  static uint16_t m_nLOFreq2Index[3][kIndexEntries];
  // Installs another table set; the index is built anew for it on next use.
  static void InstallModeTables(const SYNTAB_SET& set);
  // Builds the index, counts the rows, makes the ratios exact where the set asks for it and
  // converts the starts to Hz; once per installed set, whoever comes first.
  static void EnsureIndex();
  static bool IndexBuilt() { return m_bIndexBuilt; }
  // Test aid: back to the standard tables in MHz, no index.
  static void ResetTables();

 protected:
  static void RecalcRatios();
  // Stores LO, MHz index and row for the current mode; kErrLO (nothing stored) when refused.
  int32_t SelectRow(uint64_t lo);

  alignas(16) unsigned char m_cRx[16] = {};  // the converter's answer
  uint16_t m_nCPLDBase = 0;
  uint64_t m_nIF1 = 4629400000ull;
  double m_lfIF1 = 4629400000.0;
  int32_t m_nMode = 3;
  uint64_t m_nLO = 0;
  int32_t m_nLOIndex = 0;
  int32_t m_nRow = 0;
  int32_t m_nLOMode = 0;
  int32_t m_nSavedMode = 3;
  int32_t m_nFreqOffset = 0;
  double m_lfFreqOffset = 0.0;
  bool m_bTuned = false;

  static bool m_bIndexBuilt;
  static bool m_bRecalc;
};

// The 10-bit MAX192/MAX147 reading in a 16-bit left-aligned word, as the synthesizer family's
// converter read returns it.
inline uint32_t SynAdcWord(uint8_t hi, uint8_t lo) { return uint32_t(uint16_t(((hi << 8) | lo) << 1)); }
