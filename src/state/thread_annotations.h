#pragma once
// Clang's thread-safety attributes (common/thread_annotations.h), for the shared state.
#include "common/thread_annotations.h"
