// marrowby-mcp: the Model Context Protocol server that desktop AI assistants start to read the
// lecture library. It takes no arguments and speaks JSON-RPC on standard input and output.
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "index/library_index_state.h"
#include "mcp/protocol.h"

int main() {
  // A closed pipe on standard output must show up as a write error (status 1), not kill the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  // The index's state of this process, which the searches keep between calls; the end below tears
  // nothing down under a reader still waiting.
  marrowby_lib::index::LibraryIndexState index;
  int status =
      marrowby_mcp::run(std::cin, std::cout, std::cerr, marrowby_mcp::lecture_index_search(index),
                        /*leave_reader_running=*/true);
  // The input reader may still wait for a line; the process ends without tearing anything down
  // under it.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}
