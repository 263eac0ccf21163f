// The program that builds the test programs' shared precompiled header
// (cmake/MarrowbyLibrary.cmake); it holds no tests of its own.
#include <gtest/gtest.h>
