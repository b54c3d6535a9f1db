/*
 * Generates the bodies of the parameter set's typed accessors by expanding the element catalogue
 * once. Each catalogue row becomes a setter, a getter and a presence test, which bind the row's id
 * and value type to the shared generic store and read. Setters pass on the generic store's result
 * code unchanged. Getters start from a null pointer, so null comes back unless the generic read
 * fills it in.
 */
#include "database/parameter/subpara.h"

// The element id is the only per-element constant of an accessor.
#define KZ_SUBPARA_PLAIN(Id, Stem, T)                                           \
  int32_t CSubPara::set##Stem(const T& value) { return setGeneric<T>(Id, value); } \
  const T* CSubPara::get##Stem() const {                                        \
    const T* p = nullptr;                                                       \
    getGeneric<T>(Id, &p, 0);                                                   \
    return p;                                                                   \
  }                                                                             \
  bool CSubPara::is##Stem() const { return !isInstNoEmpty(Id); }
// The setter passes a constant true where the on/off form passes its flag. The presence test takes
// no index: it asks about the element as a whole.
#define KZ_SUBPARA_INDEXED(Id, Stem, T)                                                                \
  int32_t CSubPara::set##Stem(const T& value, int16_t index) { return setGeneric<T>(Id, value, index, true); } \
  const T* CSubPara::get##Stem(int16_t index) const {                                                  \
    const T* p = nullptr;                                                                              \
    getGeneric<T>(Id, &p, index);                                                                      \
    return p;                                                                                          \
  }                                                                                                    \
  bool CSubPara::is##Stem() const { return !isInstNoEmpty(Id); }
// Works on instance 0 only; the caller's flag goes through the generic store and read along with
// the value.
#define KZ_SUBPARA_ONOFF(Id, Stem, T)                                                            \
  int32_t CSubPara::set##Stem(const T& value, bool on) { return setGeneric<T>(Id, value, 0, on); } \
  const T* CSubPara::get##Stem(bool* on) const {                                                 \
    const T* p = nullptr;                                                                        \
    getGeneric<T>(Id, &p, 0, on);                                                                \
    return p;                                                                                    \
  }                                                                                              \
  bool CSubPara::is##Stem() const { return !isInstNoEmpty(Id); }

// Form is pasted into the macro name, so a row with PLAIN expands KZ_SUBPARA_PLAIN. It must match
// one of the three suffixes above; the limits and other columns are ignored here.
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  KZ_SUBPARA_##Form(Id, Stem, kzt::Type)
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
