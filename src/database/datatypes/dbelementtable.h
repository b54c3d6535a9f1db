// The association between the receiver's element ids (0..281) and a peer's ids, built by
// matching element names (element DBElementTable). Handles share one association and count
// references; ids that are not associated map to themselves.
#pragma once

#include <atomic>
#include <cstdint>

class CDBElementTable {
 public:
  enum : uint32_t {
    LOCAL_IDS = 282,
    // Peer ids above this are refused: the peer-to-local map is sized from the largest id.
    MAX_PEER_ID = 0xFFFF,
    MAX_PEER_ROWS = MAX_PEER_ID + 1,
  };

  struct TableType {
    const char* m_pszName;
    uint32_t m_nId;
  };

  struct AssociationTableType {
    explicit AssociationTableType(unsigned length);
    // Takes the other's length with a fresh peer-to-local array; copies no entries.
    AssociationTableType(const AssociationTableType& other);
    ~AssociationTableType();
    AssociationTableType& operator=(const AssociationTableType&) = delete;

    uint32_t m_aLocalToPeer[LOCAL_IDS];
    uint32_t* m_pPeerToLocal;
    uint32_t m_nLength;
    std::atomic<uint32_t> m_nRefCount;
    bool m_bStatic = false;    // the fallback association; never freed
    bool m_bRefused = false;   // built from peer rows that were refused
  };

  static const TableType* const compiledInTable;
  static const uint32_t compiledInTableLength;

  // A fresh identity association with 282 peer ids.
  CDBElementTable();
  // Builds the association from a peer's rows, sorted by name as compiledInTable. Rows with a
  // null name or an id above MAX_PEER_ID, or more than MAX_PEER_ROWS rows, refuse the table:
  // the handle then holds the identity association and IsRefused() is true.
  CDBElementTable(const TableType* peer, unsigned count);
  CDBElementTable(const CDBElementTable& o);
  CDBElementTable& operator=(const CDBElementTable& o);
  ~CDBElementTable();

  // True when rows and count are acceptable to the constructor.
  static bool CheckPeerRows(const TableType* peer, unsigned count);

  uint32_t LocalToPeer(uint32_t local) const;
  uint32_t PeerToLocal(uint32_t peer) const;
  uint32_t GetPeerLength() const { return m_pTable->m_nLength; }
  uint32_t GetRefCount() const { return m_pTable->m_nRefCount.load(); }
  bool IsRefused() const { return m_pTable->m_bRefused; }
  const AssociationTableType* GetAssociation() const { return m_pTable; }

  // Unchanged test of the store: the same shared association.
  bool IsSame(const CDBElementTable& o) const { return m_pTable == o.m_pTable; }
  friend bool operator==(const CDBElementTable& a, const CDBElementTable& b) { return a.IsSame(b); }

 private:
  static AssociationTableType* NewIdentity(unsigned peerLength);
  static void Release(AssociationTableType* t);
  static void Retain(AssociationTableType* t);

  AssociationTableType* m_pTable;
};
