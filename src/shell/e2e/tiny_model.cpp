// Writes the small random speech model of the transcription tests to the path given, so that the
// end-to-end test can transcribe through the real whisper.cpp path without a download.
#include <cstdio>

#include "tiny_whisper_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODEL_FILE\n", argv[0]);
    return 2;
  }
  // One layer each way and a short text context: the real loading and decoding at a fraction of
  // the work.
  const marrowby_lib::transcription::testing::TinyModelShape small{
      .n_audio_layer = 1, .n_text_ctx = 64, .n_text_layer = 1};
  if (!marrowby_lib::transcription::testing::write_tiny_whisper_model(argv[1], small)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
