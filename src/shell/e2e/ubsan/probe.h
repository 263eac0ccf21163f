#pragma once
// A member call through a pointer to an object of another dynamic type: what UBSan's vptr check
// reports. The program and the library each make one in their own code.
namespace marrowby_ubsan_probe {

struct Shape {
  virtual ~Shape() = default;
  virtual int corners() const { return 0; }
};

struct Sound {
  virtual ~Sound() = default;
  virtual int pitch() const { return 440; }
};

}  // namespace marrowby_ubsan_probe

extern "C" int marrowby_probe_library_side();
