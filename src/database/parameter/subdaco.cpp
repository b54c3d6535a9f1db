/*
 * Generates the bodies of the CSubDaCo accessors by expanding the element catalogue once. Every
 * setter passes its element id, the matching client setter and the matching CSubPara recorder to
 * SetPlain, SetIndexed or SetOnOff, which store the value and spread it to the other clients.
 * Value getters read through getGeneric, limit getters through getGenericMin and getGenericMax,
 * each into a value-initialised local. The macros must stay in step with their namesakes in
 * subdaco.h, which declare the same members.
 */
#include "database/parameter/subdaco.h"

// Closes all three form macros below. The limits take no index or switch, so one pair serves all
// instances of an element.
#define KZ_SUBDACO_LIMITS(Id, Stem, T) \
  T CSubDaCo::get##Stem##Min() {       \
    T v{};                             \
    getGenericMin<T>(Id, &v);          \
    return v;                          \
  }                                    \
  T CSubDaCo::get##Stem##Max() {       \
    T v{};                             \
    getGenericMax<T>(Id, &v);          \
    return v;                          \
  }

// The getter reads instance 0 and passes on no result code, so a caller cannot tell a failed read
// from a stored value.
#define KZ_SUBDACO_PLAIN(Id, Stem, T)                                                          \
  void CSubDaCo::set##Stem(T value, CParameterInterface* from) {                               \
    SetPlain<T>(Id, value, from, &CParameterInterface::set##Stem, &CSubPara::set##Stem);       \
  }                                                                                            \
  T CSubDaCo::get##Stem() {                                                                    \
    T v{};                                                                                     \
    getGeneric<T>(Id, &v, 0);                                                                  \
    return v;                                                                                  \
  }                                                                                            \
  KZ_SUBDACO_LIMITS(Id, Stem, T)

// A bad index returns the default-built value; the caller's error record says so.
#define KZ_SUBDACO_INDEXED(Id, Stem, T)                                                          \
  void CSubDaCo::set##Stem(T value, int16_t index, CParameterInterface* from) {                  \
    SetIndexed<T>(Id, value, index, from, &CParameterInterface::set##Stem, &CSubPara::set##Stem); \
  }                                                                                              \
  T CSubDaCo::get##Stem(int16_t index, CError* err) {                                            \
    T v{};                                                                                       \
    const int32_t r = getGeneric<T>(Id, &v, index);                                              \
    if (err != nullptr) *err = CError(r, 0, 0);                                                  \
    return v;                                                                                    \
  }                                                                                              \
  KZ_SUBDACO_LIMITS(Id, Stem, T)

// The switch travels with the value through the store, the client setters and the recorders; the
// getter hands the caller's pointer to getGeneric to receive it, again for instance 0.
#define KZ_SUBDACO_ONOFF(Id, Stem, T)                                                         \
  void CSubDaCo::set##Stem(T value, bool on, CParameterInterface* from) {                     \
    SetOnOff<T>(Id, value, on, from, &CParameterInterface::set##Stem, &CSubPara::set##Stem);  \
  }                                                                                           \
  T CSubDaCo::get##Stem(bool* on) {                                                           \
    T v{};                                                                                    \
    getGeneric<T>(Id, &v, 0, on);                                                             \
    return v;                                                                                 \
  }                                                                                           \
  KZ_SUBDACO_LIMITS(Id, Stem, T)

// The Form column picks the macro by token pasting: PLAIN becomes KZ_SUBDACO_PLAIN(Id, Stem,
// kzt::Type). A new form therefore needs a macro of that name here and in subdaco.h; the remaining
// columns are ignored.
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  KZ_SUBDACO_##Form(Id, Stem, kzt::Type)
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
