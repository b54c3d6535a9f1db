#include "database/parameter/createtabs.h"

#include "database/parameter/catalogue_values.h"
#include "database/parameter/selections.h"
#include "database/parameter/transportpara.h"

#define KZ_IS_ONOFF_PLAIN false
#define KZ_IS_ONOFF_INDEXED false
#define KZ_IS_ONOFF_ONOFF true

using namespace kzcat;

// Every creator builds a new object with the values of its row.
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax)            \
  CUBPara* Create##Name() {                                                                                     \
    using T = kzt::Type;                                                                                        \
    auto* p = new ParaMinMaxDefRes<T, N>(Id, #Name, Access, Sel, RowValue<T>(Min), RowValue<T>(Max),           \
                                         RowValue<T>(Def), RowValue<T>(Res), KZ_IS_ONOFF_##Form);               \
    p->setInstNoMin(LMin);                                                                                      \
    p->setInstNoMax(LMax);                                                                                      \
    return p;                                                                                                   \
  }                                                                                                             \
  CTransport* CreateTransport##Name() {                                                                         \
    using T = kzt::Type;                                                                                        \
    auto* p = new CTransportPara<T, N>(Id, Pass, KZ_IS_ONOFF_##Form, RowValue<T>(Min), RowValue<T>(Max),       \
                                       RowValue<T>(Def), RowValue<T>(Res));                                     \
    p->SetSetter(&CParameterInterface::set##Stem);                                                              \
    p->SetAccessRights(Access);                                                                                 \
    return p;                                                                                                   \
  }
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT

namespace {
template <class F>
struct CCreateTab {
  F m_Tab[CreateTabLen] = {};
};

constexpr CCreateTab<CreateParaFunc> MakeParaTab() {
  CCreateTab<CreateParaFunc> t;
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  t.m_Tab[Id] = &Create##Name;
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
  return t;
}

constexpr CCreateTab<CreateTransportFunc> MakeTransportTab() {
  CCreateTab<CreateTransportFunc> t;
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  t.m_Tab[Id] = &CreateTransport##Name;
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
  return t;
}

constexpr CCreateTab<CreateParaFunc> s_ParaTab = MakeParaTab();
constexpr CCreateTab<CreateTransportFunc> s_TransportTab = MakeTransportTab();
}  // namespace

// Indexed by element id; the ids without element stay null.
const CreateParaFunc (&CreateParaTab)[CreateTabLen] = s_ParaTab.m_Tab;
const CreateTransportFunc (&CreateTransportTab)[CreateTabLen] = s_TransportTab.m_Tab;
