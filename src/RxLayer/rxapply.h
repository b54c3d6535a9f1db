// A setting made by a scan or the self test goes first to the receiver (the hardware, no
// originator), then to the container with the receiver as originator (stored, every other
// client told).
#pragma once

#include <type_traits>

#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

namespace rxapply {

template <class T>
void Both(CReceiverMon* rx, CDataContainer* dc, void (CParameterInterface::*set)(T, CParameterInterface*),
          std::type_identity_t<T> v) {
  if (rx != nullptr) (static_cast<CParameterInterface*>(rx)->*set)(v, nullptr);
  if (dc != nullptr) (static_cast<CParameterInterface*>(dc)->*set)(v, rx);
}

template <class T, class U>
void Both(CReceiverMon* rx, CDataContainer* dc, void (CParameterInterface::*set)(T, U, CParameterInterface*),
          std::type_identity_t<T> v, std::type_identity_t<U> u) {
  if (rx != nullptr) (static_cast<CParameterInterface*>(rx)->*set)(v, u, nullptr);
  if (dc != nullptr) (static_cast<CParameterInterface*>(dc)->*set)(v, u, rx);
}

// The IF bandwidth converter's selection index for a bandwidth in Hz (-1 when it has none).
long BwIndex(long lHz);

}  // namespace rxapply
