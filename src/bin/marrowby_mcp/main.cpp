// marrowby-mcp: the Model Context Protocol server that desktop AI assistants start to read the
// lecture library. It takes no arguments and speaks JSON-RPC on standard input and output.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "index/library_index_state.h"
#include "mcp/index_keeper.h"
#include "mcp/marker_walk.h"
#include "mcp/protocol.h"

int main() {
  // A closed pipe on standard output must show up as a write error (status 1), not kill the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // The signals that end the server are taken by a thread of their own (blocked here, before any
  // other thread starts, so every thread inherits the mask): the index's keeper is stopped and
  // joined first, so an update in hand is finished rather than cut off.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  // The index's state of this process, which the searches keep between calls and the keeper
  // writes by, and the server's marker lists, which share its library watch; all outlive every
  // thread that uses them (the end tears nothing down).
  static marrowby_lib::index::LibraryIndexState index;
  static marrowby_mcp::ServerMarkers markers(&index.watch());
  static marrowby_mcp::IndexKeeper keeper(index);
  std::thread([ending] {
    int sig = 0;
    while (sigwait(&ending, &sig) != 0) {
    }
    keeper.stop();
    std::cout.flush();
    std::_Exit(128 + sig);
  }).detach();

  const marrowby_mcp::ServerTools tools(marrowby_mcp::lecture_index_search(index), &markers,
                                        &keeper);
  int status = marrowby_mcp::run(std::cin, std::cout, std::cerr, tools,
                                 /*leave_reader_running=*/true);
  keeper.stop();
  // The input reader may still wait for a line; the process ends without tearing anything down
  // under it.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}
