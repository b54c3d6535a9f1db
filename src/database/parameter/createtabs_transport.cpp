// The creators of the change-set slots and their table.
#include "database/parameter/catalogue_values.h"
#include "database/parameter/createtabs.h"
#include "database/parameter/transportpara.h"

using namespace kzcat;

// Every creator builds a new slot with the values of its row.
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax)      \
  CTransport* CreateTransport##Name() {                                                                   \
    using T = kzt::Type;                                                                                  \
    auto* p = new CTransportPara<T, N>(Id, Pass, KZ_IS_ONOFF_##Form, RowValue<T>(Min), RowValue<T>(Max), \
                                       RowValue<T>(Def), RowValue<T>(Res));                               \
    p->SetSetter(&CParameterInterface::set##Stem);                                                        \
    p->SetAccessRights(Access);                                                                           \
    return p;                                                                                             \
  }
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT

namespace {
using CTransportTab = CreateTabOf<CreateTransportFunc>;

constexpr CTransportTab MakeTransportTab() {
  CTransportTab t;
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  t.m_Tab[Id] = &CreateTransport##Name;
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
  return t;
}

constexpr CTransportTab s_TransportTab = MakeTransportTab();
}  // namespace

// Indexed by element id; the ids without element stay null.
const CreateTransportFunc (&CreateTransportTab)[CreateTabLen] = s_TransportTab.m_Tab;
