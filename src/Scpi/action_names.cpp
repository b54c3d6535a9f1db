/*
 * Turns the memory name of a command into a channel number or one of the negative markers, and
 * hands file names to the file system's own check, answering both with an error object.
 */
#include "Scpi/action_names.h"

#include "Scpi/scpierror.h"
#include "Scpi/scpihelp.h"
#include "WebServer/vfs.h"

CError conv_mem_nr(const char* name, int16_t* number) {
  if (name == nullptr || number == nullptr) return CError(E_INVALID_CHARACTER_DATA, 0, 0);
  if (my_stricmp(name, "CURR") == 0 || my_stricmp(name, "CURRENT") == 0) {
    *number = MEMNAME_CURRENT;
    return CError();
  }
  if (my_stricmp(name, "NEXT") == 0) {
    *number = MEMNAME_NEXT;
    return CError();
  }
  if (my_stricmp(name, "RX") == 0) {
    *number = MEMNAME_RX;
    return CError();
  }
  // A bare MEM is refused here, as it would otherwise pass for channel 0.
  if (my_strnicmp(name, "MEM", 3) != 0 || name[3] == '\0') return CError(E_INVALID_CHARACTER_DATA, 0, 0);
  // Digits only; the value saturates so that a long run of digits cannot wrap into range.
  int32_t value = 0;
  for (const char* p = name + 3; *p; ++p) {
    if (*p < '0' || *p > '9') return CError(E_INVALID_CHARACTER_DATA, 0, 0);
    // MEM123456 stops growing at 12345; further digits are checked but no longer added.
    if (value <= kMemNameHighest) value = value * 10 + (*p - '0');
  }
  if (value > kMemNameHighest) return CError(E_INVALID_CHARACTER_DATA, DD_MEMORY_INDEX_TOO_HIGH, 0);
  *number = static_cast<int16_t>(value);
  return CError();
}

CError CheckFileName(const char* name) {
  return Vfs::nameValid(name) ? CError() : CError(43, 0, 0);
}
