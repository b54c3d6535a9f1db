/*
 * Keeps finished selective calls as text in two rings and serves them as web pages. Output turns
 * each reported number into an item for m_All, and for m_Filtered too when its mode is selected at
 * that moment, so a later filter change leaves stored calls alone. Dispatcher takes the page
 * requests, which arrive under the names Init registers: it first applies the query or clears a
 * ring, then answers with the text that Page formats.
 */
#include "Decoder/selcallhtml.h"

#include <cstdio>
#include <cstring>

#include "WebServer/websi.h"

CSelcallHTMLDecoder::CSelcallHTMLDecoder() {
  m_All.init();
  m_Filtered.init();
}

void CSelcallHTMLDecoder::Init() {
  CSelcallDecoder::Init();
  // Once m_nCgiRow holds a row, a repeated call registers nothing.
  if (m_nCgiRow >= 0) return;
  static constexpr struct {
    const char* name;
    uint32_t request;
  } kPages[] = {{"selcall.html", kPage}, {"selcall", kPage},         {"all", kAll},
                {"filtered", kFiltered}, {"clear_all", kClearAll}, {"clear_filtered", kClearFiltered}};
  // The handle fills the top byte, the page number the 24 bits below it.
  for (const auto& p : kPages) m_nCgiRow = m_CgiRows.Add(p.name, GetPid(), GetHandle() << 24 | p.request);
}

void CSelcallHTMLDecoder::clear_filter_mask() {
  for (int32_t& s : m_aSelected) s = 0;
}

// With resetFilter, the first query item other than rf= empties the selection before it is
// applied: filter=2 and filter=8 leave just modes 2 and 8. An rf= item cancels the reset, because
// the refresh forms send no filter. An empty query clears the selection at the end.
void CSelcallHTMLDecoder::process_query(QueryString& q, bool resetFilter) {
  for (char* t = q.next(); t != nullptr; t = q.next()) {
    if (std::strncmp(t, "rf=", 3) == 0) {
      m_Refresh.setValue(str2num(t + 3));
      // A negative refresh value enables the three buttons, any other disables them.
      const int32_t on = m_Refresh.getValue() < 0 ? 1 : 0;
      m_nClearAllEnabled = m_nClearFilteredEnabled = m_nApplyEnabled = on;
      resetFilter = false;
    }
    if (resetFilter) {
      clear_filter_mask();
      resetFilter = false;
    }
    if (std::strncmp(t, "filter=", 7) == 0) {
      const int v = str2num(t + 7);
      if (v >= 0 && v < kModes) m_aSelected[v] = 1;
    }
  }
  if (resetFilter) clear_filter_mask();
}

void CSelcallHTMLDecoder::Output(int32_t mode, SelcallConfType* row) {
  CSelcallDecoder::Output(mode, row);
  SelcallItem item;
  item.mode = mode;
  std::snprintf(item.name, sizeof item.name, "%.9s", row->name);
  size_t n = 0;
  for (int32_t i = 0; i < row->digitCount && i < kMaxDigits; ++i) {
    const int32_t d = row->digits[i];
    int k;
    // Mode 11 counts in tenths, so 885 becomes "88.5"; mode 12 prints at least three octal digits,
    // 19 as "023"; the others print hex, 10 as "A".
    if (mode == 11) {
      k = std::snprintf(item.number + n, sizeof item.number - n, "%d.%01d", int(d / 10), int(d % 10));
      // Measured with strlen because snprintf returns the untruncated length, which could push n
      // past the buffer.
      n = std::strlen(item.number);
      break;   // one tone
    }
    if (mode == 12) k = std::snprintf(item.number + n, sizeof item.number - n, "%03o", unsigned(d));
    else k = std::snprintf(item.number + n, sizeof item.number - n, "%X", unsigned(d));
    if (k < 0) break;
    n = std::strlen(item.number);
  }
  m_All.add(item);
  if (IsSelected(mode)) m_Filtered.add(item);
}

long CSelcallHTMLDecoder::Dispatcher(CSignal* sig) {
  const uint32_t root = sig->GetSigNoRoot();
  if (root < kPage || root > kClearFiltered) return 0;
  auto* rq = static_cast<CGI_SIGNAL_TYPE*>(sig);
  switch (root) {
    case kPage: process_query(rq->m_Query, true); break;
    case kClearAll:
      m_All.init();
      process_query(rq->m_Query, false);
      break;
    case kClearFiltered:
      m_Filtered.init();
      process_query(rq->m_Query, false);
      break;
    default: break;
  }
  AnswerPageOf(sig, m_nCgiRow, this, root);
  return CSignalHandler::Dispatcher(sig);
}

void CSelcallHTMLDecoder::List(Circbuf<SelcallItem, kRing>& ring, char* text, size_t size) {
  size_t n = 0;
  text[0] = 0;
  // An entry that doesn't fit ends the list; n stays put, so the closing anchor overwrites its
  // cut-off start. The page's frames open at that anchor.
  for (const SelcallItem* const* p = ring.get(); *p != nullptr; ++p) {
    int k = std::snprintf(text + n, size - n, "%s : %s<br>", (*p)->name, (*p)->number);
    if (k < 0 || size_t(k) >= size - n) break;
    n += size_t(k);
  }
  std::snprintf(text + n, size - n, "<a name=\"bottom\"></a>");
}

namespace {
// Indexed by mode number, which is also the option value that comes back as filter=, so the order
// must match the decoder's modes.
const char* const kLabels[CSelcallDecoder::kModes] = {"CCIR 7", "CCIR 1", "CCITT", "EEA",  "EIA",   "EURO", "NATEL",
                                                      "VDEW",   "ZVEI 1", "ZVEI 2", "DTMF", "CTCSS", "DCS"};
}  // namespace

bool CSelcallHTMLDecoder::Page(uint32_t request, char* text, size_t size) {
  if (size == 0) return false;
  if (request == kAll || request == kFiltered) {
    List(request == kAll ? m_All : m_Filtered, text, size);
    return true;
  }
  if (request != kPage && request != kClearAll && request != kClearFiltered) return false;
  const char* dis = " disabled=\"disabled\"";
  char options[1600];
  size_t o = 0;
  options[0] = 0;
  for (int32_t m = 0; m < kModes; ++m) {
    // Thirteen options of under 60 characters stay below 800, so o can't pass the end of the
    // buffer.
    int k = std::snprintf(options + o, sizeof options - o, "<option value=\"%d\"%s>%s</option>\n", int(m),
                          m_aSelected[m] ? " selected=\"selected\"" : "", kLabels[m]);
    if (k > 0) o += size_t(k);
  }
  std::snprintf(
      text, size,
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">%s"
      "<title>Selective Calls</title></head><body>\n"
      "<table><tr><td valign=\"top\">\n"
      "<a href=\"/\"><img src=\"vtlogo2.gif\" alt=\"KZ720\" border=\"0\"></a><br>\n"
      "<form method=\"get\" action=\"selcall\"><input type=\"hidden\" name=\"rf\" value=\"1\">"
      "<input type=\"submit\" value=\"CONTINOUS\"></form>\n"
      "<form method=\"get\" action=\"selcall\"><input type=\"hidden\" name=\"rf\" value=\"-1\">"
      "<input type=\"submit\" value=\"STOP/FETCH\"></form>\n"
      "</td><td valign=\"top\">\n"
      "<h3>All Selective Calls</h3>\n"
      "<form method=\"get\" action=\"clear_all\"><iframe src=\"all#bottom\" width=\"400\" height=\"160\"></iframe><br>\n"
      "<input type=\"submit\" value=\"Clear\"%s></form>\n"
      "<h3>Filtered Selective Calls</h3>\n"
      "<form method=\"get\" action=\"clear_filtered\"><iframe src=\"filtered#bottom\" width=\"400\" height=\"160\"></iframe><br>\n"
      "<input type=\"submit\" value=\"Clear\"%s></form>\n"
      "</td><td valign=\"top\">\n"
      "<form method=\"get\" action=\"selcall\"><select name=\"filter\" size=\"13\" multiple=\"multiple\">\n%s</select><br>\n"
      "<input type=\"submit\" value=\"Apply\"%s></form>\n"
      "</td></tr></table>\n</body></html>\n",
      m_Refresh.str(), m_nClearAllEnabled ? "" : dis, m_nClearFilteredEnabled ? "" : dis, options,
      m_nApplyEnabled ? "" : dis);
  return true;
}
