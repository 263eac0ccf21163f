// The library that builds the libraries' shared precompiled header (cmake/MarrowbyLibrary.cmake); it
// holds no code of its own.
#include <vector>
