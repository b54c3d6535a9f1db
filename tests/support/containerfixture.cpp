// The container fixture's stand-ins (database/container/containerfixture.h): their destructors,
// and with them their virtual tables and virtual members, are compiled here once.
#include "database/container/containerfixture.h"

namespace ctest {

CClient::~CClient() = default;
CRemote::~CRemote() {
  if (m_pDeleted != nullptr) ++*m_pDeleted;
}
CReceiver::~CReceiver() = default;
CFactory::~CFactory() = default;
CList::~CList() = default;
CSink::~CSink() = default;
CWatchdog::~CWatchdog() = default;
CSockets::~CSockets() = default;
CEnv::~CEnv() = default;

}  // namespace ctest
