#pragma once
// An import error: a chain of messages, outermost first ("opening /x.mp3", "No such file or
// directory (os error 2)"); the reply joins them with ": ".
#include "common/error_chain.h"

namespace marrowby_lib::audio::import {

using ErrorChain = marrowby_lib::common::ErrorChain;

}  // namespace marrowby_lib::audio::import
