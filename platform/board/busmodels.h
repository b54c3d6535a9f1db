// The bus controllers and local-bus pieces of the board, brought up and taken down with it.
#pragma once

namespace board {

class Immr;

void bus_models_attach(Immr& r);
void bus_models_reset();

}  // namespace board
