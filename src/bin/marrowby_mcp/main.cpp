// marrowby-mcp: the Model Context Protocol server that desktop AI assistants start to read the
// lecture library. It takes no arguments and speaks JSON-RPC on standard input and output.
#include <csignal>
#include <iostream>

#include "mcp/protocol.h"

int main() {
  // A closed pipe on standard output must show up as a write error (status 1), not kill the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  int status = marrowby_mcp::run(std::cin, std::cout, std::cerr);
  std::cerr.flush();
  return status;
}
