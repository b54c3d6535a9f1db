/*
 * Formats the state of the RDS decoder as HTML and answers the web server's requests for it. The
 * Make overrides give the base decoder display versions of its values, texts and counters, which
 * render themselves through str(). Init enters the page names in the CGI table once, each with a
 * number that carries this object's handle and the request. Dispatcher takes the signals in that
 * range, first applies what the request changes (refresh or counters) and then has the page
 * answered. Page reads the decoded values when it is called and keeps no copy of them.
 */
#include "Decoder/rdshtml.h"

#include <cstdio>
#include <cstring>

#include "WebServer/websi.h"

// ---- display values ----------------------------------------------------------------------------

namespace {
const char kLampOn[] = "<img style=\"width: 10px; height: 10px;\" alt=\"lampon\" src=\"grnball.gif\">";
const char kLampOff[] = "<img style=\"width: 10px; height: 10px;\" alt=\"lampoff\" src=\"gryball.gif\">";
const char kIso[] = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">";
}  // namespace

// An invalid value shows the same lamp as a valid zero, so the page does not tell the two apart.
const char* CRDSOnOffValue::str() { return (IsValid() && Get() != 0) ? kLampOn : kLampOff; }

// The text lives in the value's own m_acText, so the returned pointer shows the old text only
// until the next str() of the same value. No leading zeros are added: 5 reads 0x5.
const char* CRDSHexValue::str() {
  if (IsValid()) std::snprintf(m_acText, sizeof m_acText, "0x%X", unsigned(Get()));
  else std::snprintf(m_acText, sizeof m_acText, "?");
  return m_acText;
}

const char* CRDSYesNoValue::str() { return (IsValid() && Get() != 0) ? "yes" : "no"; }

// The decoded number is the index into the table given to the constructor. Both ends are checked
// because the tables differ in size: with the two entries of m_sMS a value of 2 reads as a
// question mark instead of running past the array.
const char* CRDSConvValue::str() {
  if (!IsValid() || Get() < 0 || Get() >= m_nSize) return "?";
  return m_pTable[Get()];
}

// The position in the table is the decoded code, so entries must not be reordered or removed, and
// the length has to agree with the size that MakeRDSValueInstance passes.
const char* const CRDSConvValue::m_sSendebereich[16] = {
    "local",   "international", "national", "supra regional", "region1",  "region2",  "region3",  "region4",
    "region5", "region6",       "region7",  "region8",        "region9",  "region10", "region11", "region12"};
const char* const CRDSConvValue::m_sProgrammart[32] = {
    "-",      "News",    "Affairs",  "Info",     "Sport",    "Educate", "Drama",   "Culture",
    "Science", "Varied", "Pop M",    "Rock M",   "Easy M",   "Light M", "Classics", "Other M",
    "Weather", "Finance", "Children", "Social",  "Religion", "Phone In", "Travel", "Leisure",
    "Jazz",    "Country", "National", "Oldies",  "Folk M",   "Document", "TEST",   "Alarm !"};
const char* const CRDSConvValue::m_sMS[2] = {"speech", "music"};
const char* const CRDSConvValue::m_sDecoderCtrl[16] = {
    "mono", "stereo", "na", "art. head", "mono comp.", "stereo comp.", "na", "art. head comp.",
    "na",   "na",     "na", "na",        "na",         "na",           "na", "na"};

// ---- page text of PS and RT --------------------------------------------------------------------

// RDS character set to ISO 8859-1: rows 0x00-0x1F and 0x30-0x4F map to themselves.
const uint8_t CRDSHTMLString::m_sRDS_to_iso8859_1[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0xA4, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0xFF, 0x5F,
    0xFF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0xFF, 0x7F,
    0xE1, 0xE0, 0xE9, 0xE8, 0xED, 0xEC, 0xF3, 0xF2, 0xFA, 0xF9, 0xD1, 0xC7, 0xFF, 0xDF, 0xA1, 0xFF,
    0xE2, 0xE4, 0xEA, 0xEB, 0xEE, 0xEF, 0xF4, 0xF6, 0xFB, 0xFC, 0xF1, 0xE7, 0xFF, 0xFF, 0xFF, 0xFF,
    0xAA, 0xFF, 0xA9, 0x89, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA3, 0x24, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBA, 0xB9, 0xB2, 0xB3, 0xB1, 0xFF, 0xFF, 0xFF, 0xB5, 0xBF, 0xF7, 0xB0, 0xBC, 0xBD, 0xBE, 0xA7,
    0xC1, 0xC0, 0xC9, 0xC8, 0xCD, 0xCC, 0xD3, 0xD2, 0xDA, 0xD9, 0xFF, 0xFF, 0x8A, 0x8E, 0xD0, 0xFF,
    0xC2, 0xC4, 0xCA, 0xCB, 0xCE, 0xCF, 0xD4, 0xD6, 0xDB, 0xDC, 0xFF, 0xFF, 0x9A, 0x9E, 0xFF, 0xFF,
    0xC3, 0xC5, 0xC6, 0x8C, 0xFF, 0xDD, 0xD5, 0xD8, 0xDE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0,
    0xE3, 0xE5, 0xE6, 0x9C, 0xFF, 0xFD, 0xF5, 0xF8, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Maps each character to ISO 8859-1 and then escapes it. m_acHtml has six bytes for each character
// and one for the terminator, and six is the length of the longest entities used here, those for
// the blank and the quote, so a full text of 64 characters fits.
const char* CRDSHTMLString::str() {
  char plain[kMaxLength + 1];
  Plain(plain);
  // escaped after the table, so a code that maps onto markup is caught too
  size_t n = 0;
  for (int32_t i = 0; i < m_nLength; ++i) {
    // The cast keeps codes from 0x80 up from becoming negative indexes where char is signed. The
    // mapping is not the identity even for plain characters: 0x24 gives 0xA4, while 0xAB gives
    // 0x24.
    const uint8_t c = m_sRDS_to_iso8859_1[uint8_t(plain[i])];
    // A mapped code of 0 makes this an empty string, so that character adds nothing and the text
    // after it is still shown.
    const char one[2] = {char(c), 0};
    const char* rep = c == ' ' ? "&nbsp;" : c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : one;
    const size_t k = std::strlen(rep);
    // An entity is copied whole or not at all, so the text cannot end in the middle of one.
    if (n + k >= sizeof m_acHtml) break;
    std::memcpy(m_acHtml + n, rep, k);
    n += k;
  }
  m_acHtml[n] = 0;
  return m_acHtml;
}

// ---- statistics table --------------------------------------------------------------------------

CHTMLCodeCounts::CHTMLCodeCounts() {
  // The table is laid out once with placeholders. Afterwards str() only overwrites characters in
  // place, so the row offsets taken here stay valid for the life of the object.
  size_t n = 0;
  auto put = [&](const char* s) {
    size_t k = std::strlen(s);
    // A piece that does not fit is left out whole; the strict comparison keeps one byte free for
    // the terminator.
    if (n + k < sizeof m_acTable) {
      std::memcpy(m_acTable + n, s, k);
      n += k;
    }
  };
  put("<table style=\"text-align: right;\"><tr>");
  char cell[64];
  for (int t = 0; t < 16; ++t) {
    std::snprintf(cell, sizeof cell, "<th>&nbsp;&nbsp;&nbsp;%d</th>", t);
    put(cell);
  }
  put("</tr><tr>");
  // The offset of each row's first cell is taken from the running length, because the head cells
  // before it vary in width with one-digit and two-digit type numbers.
  for (int row = 0; row < 2; ++row) {
    (row == 0 ? m_nRowA : m_nRowB) = int16_t(n);
    // Each cell is 30 characters long, the value of kCell: 17 for the opening tag, 8 placeholders
    // for the number and 5 for the closing tag. str() writes at fixed positions within it, so a
    // change of this text needs the same change there.
    for (int t = 0; t < 16; ++t) put("<td class=\"td-x\">________</td>");
    if (row == 0) put("</tr><tr>");
  }
  put("</tr></table>");
  m_acTable[n] = 0;
  // The marker differs from a count of 0, so the first str() also fills the cells of group types
  // that were never received.
  for (uint32_t& s : m_aShown) s = 0xFFFFFFFFu;
}

void CHTMLCodeCounts::Init() {
  // Marking the cells as not shown makes the next str() rewrite all 32 of them, number and shade,
  // whatever they showed before the reset.
  CCodeCounts::Init();
  for (uint32_t& s : m_aShown) s = 0xFFFFFFFFu;
}

const char* CHTMLCodeCounts::str() {
  // Only cells whose count changed since the last call are touched. The index is type plus 16
  // times version, so 18 is type 2 of version 1: second row, third cell.
  for (int i = 0; i < 32; ++i) {
    const uint32_t c = m_aCount[i];
    if (c == m_aShown[i]) continue;
    // This has to come before the division below: it makes the divisor at least c, so it is not
    // zero for a count above zero and the quotient stays at or below 7.
    if (m_nLargest < c) m_nLargest = c;
    char* cell = m_acTable + (i < 16 ? m_nRowA : m_nRowB) + kCell * (i % 16);
    // Character 14 is the last one of the class name and selects a style from td-1 to td-9 of the
    // info page. A zero count takes 1, others 2 plus their share of the largest in sevenths: with
    // a largest count of 100, 50 gives 350 / 100 = 3 and so 5, and 100 gives 9. The product is 64
    // bits wide so that a large count does not overflow.
    cell[14] = c == 0 ? '1' : char('0' + 2 + uint64_t(c) * 7 / m_nLargest);
    char num[16];
    std::snprintf(num, sizeof num, "%8u", unsigned(c));
    // Exactly eight characters are copied, without the terminator, which would end the table text
    // in the middle of the row.
    std::memcpy(cell + 17, num, 8);
    m_aShown[i] = c;
  }
  return m_acTable;
}

// ---- the decoder's pages -----------------------------------------------------------------------

CRDSValue* CRDSHTMLDecoder::MakeRDSValueInstance(Value which) {
  // Chooses the page form of each value. V_DETECTOR and V_PRN take the default and show what the
  // base class formats. The sizes passed along are the array lengths that CRDSConvValue checks its
  // index against.
  switch (which) {
    case V_STEREO: case V_ARI: case V_SYNC: case V_TA: return new CRDSOnOffValue;
    case V_PI: case V_CI: return new CRDSHexValue;
    case V_TP: return new CRDSYesNoValue;
    case V_COV: return new CRDSConvValue(CRDSConvValue::m_sSendebereich, 16);
    case V_PTY: return new CRDSConvValue(CRDSConvValue::m_sProgrammart, 32);
    case V_MS: return new CRDSConvValue(CRDSConvValue::m_sMS, 2);
    case V_DI: return new CRDSConvValue(CRDSConvValue::m_sDecoderCtrl, 16);
    default: return new CRDSValue;
  }
}

// These strings escape themselves, so Page can insert PS and RT into its format without further
// treatment.
CRDSString* CRDSHTMLDecoder::MakeRDSStringInstance(int32_t length) { return new CRDSHTMLString(length); }
CCodeCounts* CRDSHTMLDecoder::MakeCodeCountsInstance() { return new CHTMLCodeCounts; }

void CRDSHTMLDecoder::Init() {
  // A PS that exists before the base Init runs marks a repeated call. The names are then not added
  // again, as the CGI table already holds them.
  bool first = GetPS() == nullptr;
  CRDSDecoder::Init();
  if (!first) return;
  // Two names lead to the frameset; the forms of the sidebar submit to the shorter one.
  static constexpr struct {
    const char* name;
    uint32_t request;
  } kPages[] = {{"rds.html", kFrameset}, {"rds", kFrameset}, {"rdssbar.html", kSidebar}, {"rdsinfo.html", kInfo},
                {"rdsrset.html", kReset},  {"rdshelp.html", kHelp}, {"rdsfreq.html", kFreq}, {"rdsstop.html", kStop}};
  // The handle goes into the top eight bits and the request below them, so request numbers must
  // stay under 0x1000000. Handle 2 with kInfo gives 0x022C0002. m_nCgiRow keeps the row of the
  // last name added.
  for (const auto& p : kPages) m_nCgiRow = m_CgiRows.Add(p.name, GetPid(), GetHandle() << 24 | p.request);
}

// Takes the refresh setting from the query. Without an rf parameter the current setting stays, and
// if there are several the last one counts. The sidebar sends 1 for continuous and -1 for stop.
void CRDSHTMLDecoder::process_query(QueryString& q) {
  for (char* t = q.next(); t != nullptr; t = q.next())
    if (std::strncmp(t, "rf=", 3) == 0) m_Refresh.setValue(str2num(t + 3));
}

long CRDSHTMLDecoder::Dispatcher(CSignal* sig) {
  const uint32_t root = sig->GetSigNoRoot();
  // This range test has to come first: the cast below is meant only for signals that carry one of
  // the page requests. Other signals return 0 and change nothing.
  if (root < kFrameset || root > kStop) return 0;
  auto* rq = static_cast<CGI_SIGNAL_TYPE*>(sig);
  if (root == kFrameset) process_query(rq->m_Query);
  if (root == kStop) m_Refresh.setValue(-1);   // the page stops the reload and shows the frames
  // The counters are reset before the page is answered, so the answer already shows the new state.
  // They do not exist until Init has made them.
  if (root == kReset && GetCounts() != nullptr) GetCounts()->Init();
  AnswerPageOf(sig, m_nCgiRow, this, root);
  return CSignalHandler::Dispatcher(sig);
}

namespace {
const char kDoctype[] = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";

// The page texts are printf formats whose first placeholder takes the charset line, so a literal
// percent sign in them would have to be doubled.
const char kSidebarPage[] =
    "<html><head>%s<title>RDS Sidebar</title></head><body>\n"
    "<a href=\"rdsfreq.html\" target=\"freq\"><img src=\"vtlogo2.gif\" alt=\"KZ720\" border=\"0\"></a><br>\n"
    "<a href=\"rdsinfo.html\" target=\"inhe\">RDS Information</a><br>\n"
    "<a href=\"rdshelp.html\" target=\"inhe\">Agenda Information</a><br>\n"
    "<a href=\"rdsfreq.html\" target=\"freq\">Frequency lists</a><br>\n"
    "<form method=\"get\" action=\"rds\" target=\"_parent\"><input type=\"hidden\" name=\"rf\" value=\"1\">"
    "<input type=\"submit\" value=\"CONTINOUS\"></form>\n"
    "<form method=\"get\" action=\"rds\" target=\"_parent\"><input type=\"hidden\" name=\"rf\" value=\"-1\">"
    "<input type=\"submit\" value=\"STOP/FETCH\"></form>\n"
    "<p><small>KZ720 RDS decoder</small></p>\n</body></html>\n";

const char kHelpPage[] =
    "<html><head>%s<title>RDS Help</title></head><body>\n<h2>RDS Abbreviations</h2>\n"
    "<table border=\"1\"><tr><th>Abbreviation</th><th>Meaning</th><th>Remarks</th><th>German term</th></tr>\n"
    "<tr><td>AF</td><td>Alternative Frequencies</td><td>list of frequencies of the same programme</td><td>Alternativfrequenzen</td></tr>\n"
    "<tr><td>ARI</td><td>Traffic broadcast identification</td><td>57 kHz carrier</td><td>Autofahrer-Rundfunk-Information</td></tr>\n"
    "<tr><td>CI</td><td>Country Identifier</td><td>first nibble of PI</td><td>L&auml;nderkennung</td></tr>\n"
    "<tr><td>CT</td><td>Clock Time and date</td><td>group 4A</td><td>Uhrzeit und Datum</td></tr>\n"
    "<tr><td>DI</td><td>Decoder Identification</td><td>stereo, artificial head, compressed</td><td>Decoder-Kennung</td></tr>\n"
    "<tr><td>EON</td><td>Enhanced Other Networks</td><td>group 14</td><td>Andere Programme</td></tr>\n"
    "<tr><td>EWS</td><td>Emergency Warning System</td><td>group 9A</td><td>Katastrophenwarnung</td></tr>\n"
    "<tr><td>IH</td><td>In House application</td><td>group 6</td><td>Senderinterne Daten</td></tr>\n"
    "<tr><td>MS</td><td>Music/Speech switch</td><td>&nbsp;</td><td>Musik/Sprache</td></tr>\n"
    "<tr><td>ODA</td><td>Open Data Applications</td><td>group 3A</td><td>Offene Datenanwendungen</td></tr>\n"
    "<tr><td>ON</td><td>Other Network</td><td>with EON</td><td>Anderes Programm</td></tr>\n"
    "<tr><td>PI</td><td>Programme Identification</td><td>16 bits</td><td>Programmkennung</td></tr>\n"
    "<tr><td>PIN</td><td>Programme Item Number</td><td>scheduled start</td><td>Sendungsnummer</td></tr>\n"
    "<tr><td>PRN</td><td>Programme Reference Number</td><td>low byte of PI</td><td>Programmreferenznummer</td></tr>\n"
    "<tr><td>PS</td><td>Programme Service name</td><td>8 characters</td><td>Programmname</td></tr>\n"
    "<tr><td>PTY</td><td>Programme Type</td><td>31 types</td><td>Programmart</td></tr>\n"
    "<tr><td>RP</td><td>Radio Paging</td><td>group 7A</td><td>Funkruf</td></tr>\n"
    "<tr><td>RT</td><td>Radio Text</td><td>64 characters</td><td>Radiotext</td></tr>\n"
    "<tr><td>TA</td><td>Traffic Announcement</td><td>&nbsp;</td><td>Verkehrsdurchsage</td></tr>\n"
    "<tr><td>TDC</td><td>Transparent Data Channels</td><td>group 5</td><td>Transparente Datenkan&auml;le</td></tr>\n"
    "<tr><td>TP</td><td>Traffic Programme</td><td>&nbsp;</td><td>Verkehrsfunk</td></tr>\n"
    "</table>\n</body></html>\n";

// The placeholders are filled by position from the argument list in Page: charset line, three
// lamps, PS and frequency, the other values row by row, RT and last the counter table. Moving or
// adding a row here needs the same change there. The styles td-1 to td-9 are the shades
// CHTMLCodeCounts selects, and td-x is the class its cells start with.
const char kInfoPage[] =
    "<html><head>%s<title>RDS Information</title>\n<style type=\"text/css\">\n"
    ".td-x { background-color: rgb(255,255,255); }\n"
    ".td-1 { background-color: rgb(230,230,255); }\n.td-2 { background-color: rgb(210,210,255); }\n"
    ".td-3 { background-color: rgb(190,190,255); }\n.td-4 { background-color: rgb(170,170,255); }\n"
    ".td-5 { background-color: rgb(150,150,255); }\n.td-6 { background-color: rgb(130,130,255); }\n"
    ".td-7 { background-color: rgb(110,110,255); }\n.td-8 { background-color: rgb(90,90,255); }\n"
    ".td-9 { background-color: rgb(70,70,255); }\n.hi-blu { background-color: rgb(230,230,255); }\n"
    "</style></head><body>\n<h2>RDS / Stereo / ARI Information</h2>\n"
    "<table><tr><th colspan=\"3\">Detector Information</th></tr>\n"
    "<tr><td>%s RDS</td><td>%s Stereo</td><td>%s ARI</td></tr></table>\n"
    "<table>\n"
    "<tr><td class=\"hi-blu\">PS</td><td id=\"ps\">%s</td><td class=\"hi-blu\">Frequency</td><td id=\"freq\">%s</td></tr>\n"
    "<tr><td class=\"hi-blu\">COV</td><td id=\"cov\">%s</td><td class=\"hi-blu\">DI</td><td id=\"di\">%s</td></tr>\n"
    "<tr><td class=\"hi-blu\">PI</td><td id=\"pi\">%s</td><td class=\"hi-blu\">CI</td><td id=\"ci\">%s</td></tr>\n"
    "<tr><td class=\"hi-blu\">PTY</td><td id=\"pty\">%s</td><td class=\"hi-blu\">TP</td><td id=\"tp\">%s</td></tr>\n"
    "<tr><td class=\"hi-blu\">TA</td><td id=\"ta\">%s</td><td class=\"hi-blu\">MS</td><td id=\"ms\">%s</td></tr>\n"
    "<tr><td class=\"hi-blu\">PRN</td><td id=\"prn\">%s</td><td>&nbsp;</td><td>&nbsp;</td></tr>\n"
    "<tr><td class=\"hi-blu\">RT</td><td colspan=\"3\" id=\"rt\">%s</td></tr>\n"
    "</table>\n<form method=\"get\" action=\"rdsrset.html\"><input type=\"submit\" value=\"Reset Groupcode Counters\">:</form>\n"
    "%s\n</body></html>\n";
}  // namespace

// On false, text may already hold the document type, so its content must not be used as a page.
bool CRDSHTMLDecoder::Page(uint32_t request, char* text, size_t size) {
  size_t n = std::strlen(kDoctype);
  if (size <= n) return false;
  std::memcpy(text, kDoctype, n + 1);
  char* p = text + n;
  size_t left = size - n;
  // A value not made yet shows as a question mark. The results point to constants or to the
  // value's own buffer, so the many calls within one snprintf do not overwrite each other.
  auto v = [this](Value x) { return GetValue(x) != nullptr ? GetValue(x)->str() : "?"; };
  switch (request) {
    case kFrameset:
    case kStop:
      // Only the frameset carries the refresh text; reloading it fetches its frames again, so
      // their pages need none of their own.
      std::snprintf(p, left,
                    "<html><head>%s%s<title>Radio Data System</title></head>\n"
                    "<frameset rows=\"75%%,*\"><frameset cols=\"22%%,*\">"
                    "<frame src=\"rdssbar.html\" name=\"sbar\"><frame src=\"rdsinfo.html\" name=\"inhe\"></frameset>\n"
                    "<frame src=\"rdsfreq.html\" name=\"freq\"></frameset></html>\n",
                    kIso, m_Refresh.str());
      return true;
    case kSidebar: std::snprintf(p, left, kSidebarPage, kIso); return true;
    case kHelp: std::snprintf(p, left, kHelpPage, kIso); return true;
    case kInfo:
    case kReset: {
      // PS stands for the whole set of objects here: RT and the counters are used below without a
      // test, so they must exist whenever PS does.
      if (GetPS() == nullptr) return false;
      char freq[24];
      std::snprintf(freq, sizeof freq, "%s", m_Frequency.str());
      // The text after the document type is held to 64999 bytes with its terminator, even if the
      // caller's buffer is larger.
      std::snprintf(p, left < 64999 ? left : 64999, kInfoPage, kIso, v(V_SYNC), v(V_STEREO), v(V_ARI), GetPS()->str(), freq,
                    v(V_COV), v(V_DI), v(V_PI), v(V_CI), v(V_PTY), v(V_TP), v(V_TA), v(V_MS), v(V_PRN), GetRT()->str(),
                    GetCounts()->str());
      return true;
    }
    case kFreq: {
      if (GetAfSetCount() == nullptr) return false;
      int k = std::snprintf(p, left,
                            "<html><head>%s<title>RDS Frequencies</title></head><body>\n"
                            "<h3 style=\"text-align: center;\">RDS Alternative Frequency lists (%s Sets)</h3>\n",
                            kIso, GetAfSetCount()->str());
      // snprintf returns the length the heading needs, not what it wrote. If that does not fit,
      // the text is already cut and terminated and is delivered as it stands.
      if (k < 0 || size_t(k) >= left) return true;
      static const char kTail[] = "</body></html>\n";
      FreqList_str(p + k, left - size_t(k) - sizeof kTail);
      std::strncat(p, kTail, left - std::strlen(p) - 1);
      return true;
    }
    default: return false;
  }
}

// Writes one row for each stored set and as many columns as the longest set has words. When the
// room runs out the remaining rows are dropped and the table is still closed.
void CRDSHTMLDecoder::FreqList_str(char* text, size_t size) {
  if (size == 0) return;
  text[0] = 0;
  size_t n = 0;
  // size is captured by reference, so the assignments to it below move the limit of put. A piece
  // that does not fit is dropped whole and the text stays terminated.
  auto put = [&](const char* s) {
    size_t k = std::strlen(s);
    if (n + k + 1 > size) return false;
    std::memcpy(text + n, s, k + 1);
    n += k;
    return true;
  };
  const char* kBlue = "<td style=\"background-color: rgb(230, 230, 255);\">";
  uint32_t w = 0;
  for (int32_t s = 0; s < m_nAfSets; ++s)
    if (m_aAfSets[s].count > w) w = m_aAfSets[s].count;
  static const char kEnd[] = "</table>";
  const size_t room = size - sizeof kEnd;   // the end tag always fits
  // put counts the terminator, so room + 1 lets the rows fill exactly room characters. With a size
  // of 1000, room is 991; the original size is restored at the end, and 991 characters, the 8 of
  // the end tag and the terminator make 1000.
  size = room + 1;
  put("<table><tr>");
  char cell[160];
  // Column 0 is the blank corner above the set numbers. With no sets stored w is 0 and it is the
  // only head cell.
  for (uint32_t c = 0; c <= w; ++c) {
    if (c == 0) std::snprintf(cell, sizeof cell, "<th style=\"background-color: rgb(230, 230, 255);\">&nbsp;</th>");
    else std::snprintf(cell, sizeof cell, "<th style=\"background-color: rgb(230, 230, 255);\">%u</th>", unsigned(c));
    put(cell);
  }
  put("</tr>");
  for (int32_t s = 1; s <= m_nAfSets; ++s) {
    // a whole row or none: a row of w cells takes less than 200 bytes a cell
    if (n + 200 * (size_t(w) + 1) > room) break;
    std::snprintf(cell, sizeof cell, "<tr><td style=\"background-color: rgb(230, 230, 255);\">%d</td>\n", int(s));
    put(cell);
    const AfSet& set = m_aAfSets[s - 1];
    for (uint32_t c = 0; c < w; ++c) {
      char val[64] = "&nbsp;";
      // Sets shorter than the longest one are filled up with blank cells, so that all rows have
      // the same number of columns.
      if (c < set.count) {
        char hi[32], lo[32];
        const uint8_t a = uint8_t(set.word[c] >> 8), b = uint8_t(set.word[c]);
        // A word holds two codes, the high byte first. If CalcString used b as well, the pair is
        // one LF/MF frequency and the cell shows a single text; otherwise b is a frequency of its
        // own and is converted separately.
        if (CalcString(hi, sizeof hi, a, b)) std::snprintf(val, sizeof val, "%s", hi);
        else {
          // b is the last code of the word, so 0 is passed where the following one would go.
          CalcString(lo, sizeof lo, b, 0);
          std::snprintf(val, sizeof val, "%s %s", hi, lo);
        }
      }
      std::snprintf(cell, sizeof cell, "%s%s</td>%s", (s % 2 == 0) ? kBlue : "<td>", val, c < set.count ? "\n" : "");
      put(cell);
    }
    put("</tr>\n");
  }
  size = room + sizeof kEnd;
  put(kEnd);
}
