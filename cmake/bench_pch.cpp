// The program that builds the benchmarks' shared precompiled header (cmake/MarrowbyLibrary.cmake); it
// holds no benchmarks of its own.
#include <benchmark/benchmark.h>
