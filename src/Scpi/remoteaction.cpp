/*
 * Commits through the wired session; without one returns a default CError.
 */
#include "Scpi/remoteaction.h"

#include "Remote/socketscpiremote.h"

CError CRemoteAction::sendParameter() { return m_pRemote != nullptr ? m_pRemote->sendParameter() : CError(); }
