/*
 * Attaches the bus models to a register block and takes them down in exactly the reverse order.
 * Both directions clear the bus-address table, so no buffer address survives from one board life
 * into the next.
 */
#include "board/busmodels.h"

#include "board/busaddr.h"
#include "board/cpmi2c.h"
#include "board/cpmspi.h"
#include "board/idma.h"
#include "board/localbus.h"
#include "board/memctl.h"
#include "board/ports.h"
#include "board/siu.h"

namespace board {

void bus_models_attach(Immr& r) {
  hw::bus_addr_reset();
  ports_attach(r);  // first: the controllers watch port pins
  siu_attach(r);
  memctl_attach(r);
  cpm_i2c_attach(r);
  cpm_spi_attach(r);
  idma_attach(r);
  localbus_attach_window();
}

void bus_models_reset() {
  localbus_reset();
  idma_reset();
  cpm_spi_reset();
  cpm_i2c_reset();
  memctl_reset();
  siu_reset();
  ports_reset();
  hw::bus_addr_reset();
}

}  // namespace board
