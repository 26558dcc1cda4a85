// The ledger host: serves one ledger folder to local clients over its socket.
#include <unistd.h>

#include <cstdio>

#include "ledger_core/heap.h"
#include "ostrel/server/server.h"

int main(int argc, char** argv) {
  ledger_core::tune_heap();
  const int status = ostrel::server::main_entry(argc, argv);
  // Request and job threads may still run: end the process without static destructors racing
  // them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
