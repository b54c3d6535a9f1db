/*
 * Builds the two id maps between the receiver and a peer and lets handles share them by reference
 * count. A constructor starts from an identity association and, for accepted peer rows, overwrites
 * the entries whose names match the compiled-in table; lookups then index the maps and return ids
 * outside them unchanged. Retain and Release leave the static fallback alone. That fallback is one
 * object shared by the handles whose allocation failed, so it must stay an identity map.
 */
#include "database/datatypes/dbelementtable.h"

#include <cstring>
#include <new>

namespace {
// Used only when the heap cannot supply an association, so that a handle never points nowhere.
uint32_t g_aFallbackPeer[CDBElementTable::LOCAL_IDS];

CDBElementTable::AssociationTableType* Fallback() {
  static CDBElementTable::AssociationTableType s_Table(0);
  static bool s_bInit = [] {
    for (uint32_t i = 0; i < CDBElementTable::LOCAL_IDS; ++i) {
      s_Table.m_aLocalToPeer[i] = i;
      g_aFallbackPeer[i] = i;
    }
    // The table was made with length 0 and owns no heap array; the static mark keeps the
    // destructor from deleting this one.
    s_Table.m_pPeerToLocal = g_aFallbackPeer;
    s_Table.m_nLength = CDBElementTable::LOCAL_IDS;
    s_Table.m_bStatic = true;
    return true;
  }();
  (void)s_bInit;
  return &s_Table;
}
}  // namespace

// Length 0 and a failed allocation both end with a null array and length 0, so a caller must
// compare m_nLength with what it asked for.
CDBElementTable::AssociationTableType::AssociationTableType(unsigned length)
    : m_pPeerToLocal(length != 0 ? new (std::nothrow) uint32_t[length] : nullptr),
      m_nLength(m_pPeerToLocal != nullptr ? length : 0),
      m_nRefCount(1) {
  std::memset(m_aLocalToPeer, 0, sizeof(m_aLocalToPeer));
}

CDBElementTable::AssociationTableType::AssociationTableType(const AssociationTableType& other)
    : AssociationTableType(other.m_nLength) {}

CDBElementTable::AssociationTableType::~AssociationTableType() {
  if (!m_bStatic) delete[] m_pPeerToLocal;
}

CDBElementTable::AssociationTableType* CDBElementTable::NewIdentity(unsigned peerLength) {
  auto* t = new (std::nothrow) AssociationTableType(peerLength);
  if (t == nullptr) return Fallback();
  if (t->m_nLength != peerLength) {   // the peer-to-local array could not be had
    delete t;
    return Fallback();
  }
  for (uint32_t i = 0; i < LOCAL_IDS; ++i) t->m_aLocalToPeer[i] = i;
  for (uint32_t j = 0; j < peerLength; ++j) t->m_pPeerToLocal[j] = j;
  return t;
}

void CDBElementTable::Retain(AssociationTableType* t) {
  if (!t->m_bStatic) t->m_nRefCount.fetch_add(1);
}

void CDBElementTable::Release(AssociationTableType* t) {
  if (t->m_bStatic) return;
  // fetch_sub returns the count before the subtraction, so 1 means the last handle is gone.
  if (t->m_nRefCount.fetch_sub(1) == 1) delete t;
}

bool CDBElementTable::CheckPeerRows(const TableType* peer, unsigned count) {
  if (count == 0) return true;
  if (peer == nullptr || count > MAX_PEER_ROWS) return false;
  for (unsigned j = 0; j < count; ++j)
    if (peer[j].m_pszName == nullptr || peer[j].m_nId > MAX_PEER_ID) return false;
  return true;
}

CDBElementTable::CDBElementTable() : m_pTable(NewIdentity(LOCAL_IDS)) {}

CDBElementTable::CDBElementTable(const TableType* peer, unsigned count) {
  if (!CheckPeerRows(peer, count)) {
    m_pTable = NewIdentity(LOCAL_IDS);
    // The fallback is shared, so a flag set there would mark unrelated handles as refused.
    if (!m_pTable->m_bStatic) m_pTable->m_bRefused = true;
    return;
  }
  uint32_t maxId = 0;
  for (unsigned j = 0; j < count; ++j)
    if (peer[j].m_nId > maxId) maxId = peer[j].m_nId;
  // Ids 5 and 300 give 301 entries; accepted ids end at 65535, so the addition cannot wrap.
  m_pTable = NewIdentity(maxId + 1);
  if (m_pTable->m_bStatic) return;

  // Both lists are sorted by name: one merge pass associates equal names.
  unsigned i = 0, j = 0;
  // An unmatched name advances only its own list: own A, C against peer B, C steps own, then peer,
  // then links C. Peer rows out of strcmp order can be passed over and keep their identity
  // entries.
  while (i < compiledInTableLength && j < count) {
    int c = std::strcmp(compiledInTable[i].m_pszName, peer[j].m_pszName);
    if (c == 0) {
      uint32_t own = compiledInTable[i].m_nId;
      uint32_t theirs = peer[j].m_nId;
      m_pTable->m_aLocalToPeer[own] = theirs;
      m_pTable->m_pPeerToLocal[theirs] = own;
      ++i;
      ++j;
    } else if (c < 0) {
      ++i;
    } else {
      ++j;
    }
  }
}

CDBElementTable::CDBElementTable(const CDBElementTable& o) : m_pTable(o.m_pTable) { Retain(m_pTable); }

CDBElementTable& CDBElementTable::operator=(const CDBElementTable& o) {
  if (this == &o || m_pTable == o.m_pTable) return *this;
  AssociationTableType* old = m_pTable;
  m_pTable = o.m_pTable;
  Retain(m_pTable);
  Release(old);
  return *this;
}

CDBElementTable::~CDBElementTable() { Release(m_pTable); }

uint32_t CDBElementTable::LocalToPeer(uint32_t local) const {
  return local < LOCAL_IDS ? m_pTable->m_aLocalToPeer[local] : local;
}

uint32_t CDBElementTable::PeerToLocal(uint32_t peer) const {
  return peer < m_pTable->m_nLength ? m_pTable->m_pPeerToLocal[peer] : peer;
}
