// Start-up of the binary-protocol services: the static processes' registration, and the tasks
// the bring-up starts.
#pragma once

#include <cstdint>

// OS start hook: registers the service processes' components.
void InitBasicServices();
// Started by the bring-up: the big timer and the echo task.
void StartKorvoTasks();
uint32_t exBMG_INIT_Echo(uint32_t component, uint32_t, uint32_t, uint32_t priority);
void task_echo();
