#pragma once
// A member call through a pointer to an object of another dynamic type: what UBSan's vptr check
// reports. Each module that calls `wrong_member_call` has its own copy (internal linkage), so the
// report is raised in that module's code: the program's, or the library's.
namespace marrowby_ubsan_probe {

struct Shape {
  virtual ~Shape() = default;
  virtual int corners() const { return 0; }
};

struct Sound {
  virtual ~Sound() = default;
  virtual int pitch() const { return 440; }
};

static inline int wrong_member_call() {
  Sound sound;
  volatile Shape* shape = reinterpret_cast<Shape*>(&sound);
  return const_cast<Shape*>(shape)->corners();
}

}  // namespace marrowby_ubsan_probe

extern "C" int marrowby_probe_library_side();
extern "C" int marrowby_probe_engine_side();
