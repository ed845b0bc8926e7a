// The client process of the system tests and the host scenarios, linked against libtulmex.so and
// tulmex-host: it speaks the client command language of tests/support/client_commands.h.
#include "tests/support/client_commands.h"

int main() {
  systest::ClientCommands commands;
  systest::ServeCommands(commands);
  return 0;
}
