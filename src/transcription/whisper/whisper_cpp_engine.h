#pragma once
// The speech engine backed by whisper.cpp: a model file loaded into a context with the GPU in use
// (when the build has one), a decoding state per run, greedy English transcription of each chunk.
// Context and state are released when their objects are destroyed.
#include <memory>

#include "transcription/whisper/speech_engine.h"

namespace marrowby_lib::transcription::whisper {

// The back end whisper.cpp picks for GPU device 0 in this build: Metal when a Metal device is
// registered, else the CPU.
Acceleration detect_acceleration();

std::unique_ptr<SpeechEngine> make_whisper_cpp_engine();

}  // namespace marrowby_lib::transcription::whisper
