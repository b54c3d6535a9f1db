// The text form of a parameter set: printAllParams writes one record "idLlength:body" per
// carried element, scanAllParams reads such records back into the set. The text comes from
// clients (an uploaded set of up to 500000 bytes), so the reader trusts no length in it.
#include <cstdint>
#include <utility>

#include "database/parameter/parameterbase.h"
#include "database/parameter/textcodec.h"
#include "database/parameter/transport.h"

namespace {

constexpr int32_t E_SYNTAX = 3;     // a record runs past the text
constexpr int32_t E_SEPARATOR = 4;  // no ";" between records
constexpr int32_t PRINT_ROOM = 21;  // a record is started only with more room than this

// Types whose records the printer always drops: a body of 0 bytes is then no lack of room.
bool HasTextForm(CTransport* pSlot) {
  return dynamic_cast<CTransportTyped<MORVANE_ADDR_TYPE>*>(pSlot) == nullptr &&
         dynamic_cast<CTransportTyped<CDBElementTable>*>(pSlot) == nullptr &&
         dynamic_cast<CTransportTyped<DB_XY_MATRIX>*>(pSlot) == nullptr;
}

bool OnlyBlanks(const char* p, const char* pEnd) {
  for (; p < pEnd; ++p)
    if (*p != ' ' && *p != '\t') return false;
  return true;
}

}  // namespace

int32_t CParameterBase::printAllParams(CPrintInterface* pPrinter, char* pBuf, int32_t lLen, int32_t* pWritten) {
  // The association table must reach a reader before the elements it describes.
  if (m_nInstNoCount > 1) {
    const int32_t nPos = Position(kzid::DBElementTable);
    if (nPos > 0) std::swap(m_pInstNo[0], m_pInstNo[nPos]);
  }
  if (m_Error.IsError()) return 1;
  int32_t lDummy = 0;
  if (pWritten == nullptr) pWritten = &lDummy;
  *pWritten = 0;

  int32_t lPos = 0;    // where the next record starts
  int32_t lEnd = 0;    // end of the last record's body
  int32_t nDone = 0;   // records printed whole (or dropped), from the front of the set
  int32_t nPartId = -1;  // the element printed in part, its last instance printed
  int32_t lPartLast = -1;
  bool bAny = false;
  for (; nDone < m_nInstNoCount; ++nDone) {
    const int32_t nId = m_pInstNo[nDone];
    CTransport* pSlot = getTransport(nId);
    if (pSlot == nullptr) continue;
    if (pPrinter == nullptr || pBuf == nullptr || lLen - lPos < PRINT_ROOM) break;
    const int32_t lStart = lPos;
    const int32_t lPrefix = pPrinter->PrintInstNo(nId, pBuf + lPos, lLen - lPos);
    if (lPrefix == 0) break;
    lPos += lPrefix;
    // The body never outgrows the record's length field.
    int32_t lRoom = lLen - lPos;
    if (lRoom > static_cast<int32_t>(CPrintInterface::MAX_RECORD_LEN) - 1)
      lRoom = static_cast<int32_t>(CPrintInterface::MAX_RECORD_LEN) - 1;
    int32_t lLast = -1;
    bool bComplete = false;
    const int32_t lBody = pSlot->Print(pPrinter, pBuf + lPos, lRoom, &lLast, &bComplete);
    if (lBody == 0) {
      lPos = lStart;
      if (HasTextForm(pSlot)) break;
      continue;  // nothing to say for this type: the record is dropped
    }
    lPos += lBody;
    lEnd = lPos;
    bAny = true;
    // The length counts the ";" also when it does not fit after the last record.
    pPrinter->SetInstNoLen(static_cast<uint32_t>(lBody) + 1, pBuf + lStart);
    lPos += pPrinter->PrintInstNoDelimiter(pBuf + lPos, lLen - lPos);
    if (!bComplete) {
      nPartId = nId;
      lPartLast = lLast;
      break;
    }
  }
  // Nothing fits: every change stays for a print with more room.
  if (!bAny && nDone < m_nInstNoCount) return 2;

  // Whole records leave the set; of a record printed in part, the instances printed.
  for (int32_t k = 0; k < nDone; ++k)
    if (CTransport* pSlot = getTransport(m_pInstNo[k])) pSlot->Empty();
  for (int32_t k = nDone; k < m_nInstNoCount; ++k) m_pInstNo[k - nDone] = m_pInstNo[k];
  m_nInstNoCount -= nDone;
  if (nPartId >= 0) {
    CTransport* pSlot = getTransport(nPartId);
    for (int32_t i = pSlot->GetMinimumChangedIndex(); i <= lPartLast; ++i) pSlot->clear(i);
  }
  // A full buffer keeps the ";" after the last record.
  *pWritten = (lLen - lPos < 2) ? lPos : lEnd;
  return 0;
}

int32_t CParameterBase::scanAllParams(CScannerInterface* pScanner, char* pText, int32_t lLen, int32_t lFirstPass,
                                      int32_t lLastPass) {
  m_ScanPassedOver = CError();
  if (pScanner == nullptr || pText == nullptr || lLen <= 0) return 0;
  int32_t lError = 0;
  auto passOver = [&](int32_t nType) {
    if (!m_ScanPassedOver.IsError()) m_ScanPassedOver = CError(nType, 0, 0);
  };
  auto fail = [&](int32_t nType) {
    if (!m_Error.IsError()) m_Error = CError(nType, 0, 0);
    lError = 1;
  };
  const char* const pTextEnd = pText + lLen;
  auto inside = [&](const char* p) { return p >= pText && p <= pTextEnd; };

  int32_t lPos = 0;
  while (lPos < lLen && lError == 0) {
    char* const pStart = pText + lPos;
    const int32_t lLeft = lLen - lPos;
    int32_t nId = -1;
    int32_t lRecLen = 0;  // body length, 0 when the prefix has none
    char* pAfter = pScanner->ScanInstNo(pStart, lLeft, &nId, &lError, &lRecLen);
    if (!inside(pAfter)) {
      fail(E_SYNTAX);
      break;
    }
    // A number that does not read (a sign, or past the limit the reader clamps at) names no
    // element at all: unlike the element of another version it is a fault.
    if (lError == 0 && (nId < 0 || nId == INT32_MAX)) passOver(E_SYNTAX);
    if (lError != 0 || nId < 0 || nId >= CreateTabLen) {
      if (lError != 0 && pAfter == pTextEnd) {  // the text ends inside a record prefix
        fail(E_SYNTAX);
        break;
      }
      // An empty record is no fault: a record skipped by its length leaves its ";" to be passed
      // over as one.
      if (lError != 0 && *pStart != ';') passOver(E_SYNTAX);
      if (lRecLen == 0) {
        int32_t lDummy = 0;
        char* pNext = pScanner->SearchNextInstNo(pStart, lLeft, &lDummy);
        lError = 0;
        if (!inside(pNext) || pNext <= pStart) break;
        lPos = static_cast<int32_t>(pNext - pText);
        continue;
      }
      // Skipped by its length; a length not followed by ":" (error 2) ends the reading.
      if (lRecLen < 0 || lRecLen > pTextEnd - pAfter) {
        fail(E_SYNTAX);
        break;
      }
      lPos = static_cast<int32_t>(pAfter - pText) + lRecLen;
      continue;
    }

    lPos = static_cast<int32_t>(pAfter - pText);
    if (lPos >= lLen) {
      fail(E_SYNTAX);
      break;
    }
    if (lRecLen < 0 || lRecLen > lLen - lPos) {
      fail(E_SYNTAX);
      break;
    }
    CTransport* pSlot = getTransport(nId);
    if (pSlot == nullptr) {  // an element without values: passed over
      if (lRecLen > 0) {
        lPos += lRecLen;
        if (lPos < lLen) ++lPos;
      } else {
        int32_t lDummy = 0;
        char* pNext = pScanner->SearchNextInstNo(pStart, lLeft, &lDummy);
        if (!inside(pNext) || pNext <= pStart) break;
        lPos = static_cast<int32_t>(pNext - pText);
      }
      continue;
    }
    if (m_bCheckAccessRights && (pSlot->GetAccessRights() & ACCESS_W) == 0) {
      m_Error = CError(E_SETTINGS_CONFLICT, E_CODE_WRITE_PROTECTED, 0);
      return -2;
    }
    const int32_t lPass = pSlot->GetResetPass();
    const bool bSkip = lPass < lFirstPass || lPass > lLastPass;
    char* const pBody = pText + lPos;
    char* pStop = pSlot->Scan(pScanner, pBody, lLen - lPos, &lError, bSkip);
    if (pStop < pBody || pStop > pTextEnd) {
      fail(E_SYNTAX);
      break;
    }
    // A body of known length reads only as a whole: what the reader left of it (junk after the
    // number, a fraction, a second value) makes it a value that does not read.
    if (lError == 0 && lRecLen > 0 && pStop < pBody + lRecLen && !OnlyBlanks(pStop, pBody + lRecLen))
      lError = 1;
    if (lError == 0) {
      if (!bSkip) AppendOrOverwrite(nId);
      const int32_t lNext = lRecLen > 0 ? lPos + lRecLen : static_cast<int32_t>(pStop - pText);
      if (lNext >= lLen) break;  // the last record ends the text
      int32_t lDelim = 0;
      char* pNext = pScanner->ScanInstNoDelimiter(pText + lNext, lLen - lNext, &lDelim);
      if (lDelim != 0 || !inside(pNext)) {
        fail(E_SEPARATOR);
        break;
      }
      lPos = static_cast<int32_t>(pNext - pText);
    } else if (lRecLen == 0) {
      fail(E_DATA_OUT_OF_RANGE);  // a bad body without a length cannot be passed over
    } else {
      passOver(E_DATA_OUT_OF_RANGE);
      lError = 0;  // passed over by its length; what the slot took before the fault stays
      lPos += lRecLen;
      if (lPos < lLen) ++lPos;
    }
  }
  pScanner->scanAllParamsFinished();
  return lError;
}
