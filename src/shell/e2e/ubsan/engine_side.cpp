// Built as WebKit's script engine is: without run-time type information and without the
// sanitizers. Its shared pointer's control block has a virtual table without a type, and the last
// release of a pointer that is still observed goes through the shared pointer's cold path, which
// the dynamic linker binds to the program's own (instrumented) copy, as it binds the engine's.
#include <memory>

namespace {

struct Engine {
  int state = 7;
};

}  // namespace

extern "C" int marrowby_probe_engine_side() {
  auto engine = std::make_shared<Engine>();
  std::weak_ptr<Engine> observer = engine;
  const int state = engine->state;
  engine.reset();  // the last strong reference while a weak one remains: the cold path
  return observer.expired() ? state : -1;
}
