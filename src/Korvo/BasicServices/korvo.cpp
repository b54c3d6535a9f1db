/*
 * Binds the service processes, found by name, to their component numbers, and separately starts
 * the timer library and the echo task.
 */
#include "Korvo/BasicServices/korvo.h"

#include "Korvo/OS/kos.h"
#include "Korvo/OS/tdr.h"
#include "kernel/os.h"

void InitBasicServices() {
  KOS_ResetTables();
  static const struct {
    const char* name;
    uint32_t component;
  } kServices[] = {{"BS_DeComMan", kCptComMan}, {"BS_DeBiteMan", kCptBiteMan}, {"BS_DeBugMan", kCptDebugMan},
                   {"BS_DeTimeMan", kCptTimeMan}, {"TDR_BS", kCptTimeDrv}};
  // A name without a process is passed over and its component is not registered here.
  for (const auto& s : kServices)
    if (os::Pid pid = os::find_process(s.name)) exKOS_RegisterTask(s.component, pid);
}

void StartKorvoTasks() {
  InitTDR_Library();
  exBMG_INIT_Echo(kCptEcho, 0, 0, 28);
}
