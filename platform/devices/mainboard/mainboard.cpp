/*
 * Puts the mainboard's devices on the board and takes them off as one group, with a flag that
 * makes a repeated Attach or Detach, including the destructor's, do nothing.
 */
#include "devices/mainboard/mainboard.h"

#include "board/board.h"

namespace devices {

void MainboardDevices::Attach() {
  if (m_bAttached) return;
  hw::map(Cpld::kBase, Cpld::kSize, &cpld);
  hw::map(Crosspoint::kBase, Crosspoint::kSize, &crosspoint);
  fpga.Attach();
  volume.Attach();
  testConverter.Attach();
  gptimers::Attach(board::immr());
  m_bAttached = true;
}

void MainboardDevices::Detach() {
  if (!m_bAttached) return;
  hw::unmap(&cpld);
  hw::unmap(&crosspoint);
  fpga.Detach();
  volume.Detach();
  testConverter.Detach();
  gptimers::Detach();
  m_bAttached = false;
}

}  // namespace devices
