#pragma once
// A job's error: a chain of messages, outermost first; events and log lines carry the outermost one.
#include "common/error_chain.h"

namespace marrowby_lib::transcription {

using ErrorChain = marrowby_lib::common::ErrorChain;

}  // namespace marrowby_lib::transcription
