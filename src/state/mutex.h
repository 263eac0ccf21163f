#pragma once
// The shared state's mutex, scoped lock and condition variable (common/mutex.h), by their state
// names.
#include "common/mutex.h"
#include "state/thread_annotations.h"

namespace marrowby_lib::state {

using marrowby_lib::common::CondVar;
using marrowby_lib::common::Mutex;
using marrowby_lib::common::MutexLock;

}  // namespace marrowby_lib::state
