// The replies of DIAGnostic:MONitor?: every test point of the named modules, as text lines or
// as one definite-length block of 22-byte records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/datatypes/testpoints.h"

enum : size_t {
  kMonitorModules = 5,
  kMonitorRecordBytes = TestPoints::ENTRY_BYTES,
  // The largest packed answer: every test point of every module behind the longest prefix
  // ("#44400"). The answer is built whole in a buffer of this size.
  kMonitorPackedMax = 6 + kMonitorModules * TestPoints::MAX_ENTRIES * TestPoints::ENTRY_BYTES,
};

// One module of the answer: its two-character keyword and its test points.
struct MonitorModule {
  const char* m_pKeyword = nullptr;
  const TestPoints* m_pPoints = nullptr;
};

// The packed answer for the modules into out; returns its length, 0 when out is too small.
// With no test point at all the answer is the empty block "#10".
size_t PackMonitor(const MonitorModule* modules, size_t count, bool swapped, char* out, size_t space);

// The text line of one test point, ended by CR LF; returns its length (0 when out is too small).
size_t MonitorLine(const char* keyword, const TESTPOINT_ENTRY& entry, char* out, size_t space);
