// Makers of the record values written out in the catalogue rows (limits, defaults, reset
// values of the elements whose values are records).
#pragma once

#include <cstdint>

#include "database/parameter/catalogue_types.h"

// Whether a row's form (PLAIN, INDEXED, ONOFF) is the on/off form: KZ_IS_ONOFF_##Form.
#define KZ_IS_ONOFF_PLAIN false
#define KZ_IS_ONOFF_INDEXED false
#define KZ_IS_ONOFF_ONOFF true

namespace kzcat {

inline MEMFCT_S MemFct(int16_t sFct, int16_t sFirst, int16_t sSecond, int16_t sPar1, int16_t sPar2) {
  return MEMFCT_S(sFct, sFirst, sSecond, sPar1, sPar2);
}

// A filled memory channel: frequency, demodulation, bandwidth, attenuation, attenuation on,
// AFC, squelch threshold, squelch on, antenna, status.
inline CMemPacked MemRecord(uint64_t ullFreq, int16_t sMod, int32_t lBw, int16_t sAtt, uint32_t ulAttOn,
                            int16_t sAfc, int16_t sThres, int16_t sThresOn, int16_t sAnt, int16_t sStatus) {
  CMemPacked rec;
  rec.SetFields(0, 0, ullFreq, sMod, lBw, sAtt, ulAttOn, sAfc, sThres, sThresOn, sAnt, sStatus);
  return rec;
}
inline CMemPacked EmptyRecord() { return CMemPacked(); }

// Value, state and the three flag bytes.
inline CPar<int32_t> Par(int32_t lValue, int32_t lState, uint8_t f0, uint8_t f1, uint8_t f2) {
  return CPar<int32_t>(lValue, lState, f0, f1, f2);
}

inline DB_STRING Text(const char* psz) { return DB_STRING(psz); }
inline CModuleInfo ModuleInfoZero() { return CModuleInfo(); }
inline TestPoints TestPointsEmpty() { return TestPoints(); }

inline DB_COMPLEXES Complexes6All(double lfRe) {
  DB_COMPLEXES v;
  for (unsigned i = 0; i < 6; ++i) v[i] = CComplex(lfRe, 0.0);
  return v;
}
inline DB_COMPLEXES UnitImpulse6() {
  DB_COMPLEXES v = Complexes6All(0.0);
  v[0] = CComplex(1.0, 0.0);
  return v;
}

inline SENSFUNC_TYPE SensFunc(uint32_t ulHigh, uint32_t ulLow) { return SENSFUNC_TYPE(ulHigh, ulLow); }
inline MORVANE_ADDR_TYPE Addr(uint32_t ulNA, uint32_t ulCpt) { return MORVANE_ADDR_TYPE(ulNA, ulCpt); }

inline DB_XY_MATRIX MatrixZero() { return DB_XY_MATRIX(); }
// Cells [r1][c1] and [r2][c2] set to 1, all others 0.
inline DB_XY_MATRIX MatrixCells2(unsigned r1, unsigned c1, unsigned r2, unsigned c2) {
  DB_XY_MATRIX m;
  m.Set(r1, c1, 1);
  m.Set(r2, c2, 1);
  return m;
}

// Every field of the request 0.
inline TracUdp TracUdpZero() { return TracUdp(); }
inline CDBElementTable IdentityTable() { return CDBElementTable(); }

// A row value as a value of the element's type: numbers are converted, records taken as built.
template <class T, class V>
inline T RowValue(const V& v) {
  return static_cast<T>(v);
}
// CPar rows are written with a long value; a CPar<short> element takes the same fields.
template <>
inline CPar<int16_t> RowValue<CPar<int16_t>, CPar<int32_t>>(const CPar<int32_t>& v) {
  return CPar<int16_t>(static_cast<int16_t>(v.m_nValue), v.m_nState, v.m_aFlags[0], v.m_aFlags[1], v.m_aFlags[2]);
}

}  // namespace kzcat
