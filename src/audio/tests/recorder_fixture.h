#pragma once
// A session folder made active in a fresh AppState whose recorder captures from the fake host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/recorder/recorder.h"
#include "audio/wav/wav_reader.h"
#include "audio/wav/wav_writer.h"
#include "events/event_log.h"
#include "fake_audio_host.h"
#include "state/app_state.h"
#include "testing/fixtures.h"

namespace marrowby_lib::audio::testing {

namespace fs = std::filesystem;
namespace rec = marrowby_lib::audio::recorder;
using marrowby_lib::audio::host::SampleFormat;
using marrowby_lib::audio::host::SupportedStreamConfig;
using marrowby_lib::audio::recorder::RecordingState;

// A 16-bit WAV file with the given samples.
inline void write_wav(const fs::path& path, uint16_t channels, uint32_t rate,
                      const std::vector<int16_t>& samples) {
  auto w = marrowby_lib::audio::wav::WavWriter::create(
      path, marrowby_lib::audio::wav::WavSpec{.channels = channels, .sample_rate = rate});
  ASSERT_TRUE(w) << w.error();
  for (int16_t s : samples) ASSERT_TRUE(w->write_sample(s));
  ASSERT_TRUE(w->finalize());
}

inline std::vector<int32_t> wav_samples(const fs::path& path) {
  auto r = marrowby_lib::audio::wav::WavReader::open(path);
  EXPECT_TRUE(r) << r.error();
  std::vector<int32_t> out;
  if (!r) return out;
  while (auto s = r->next_int()) out.push_back(*s);
  return out;
}

// Files in the folder other than the event log, by name.
inline std::vector<std::string> audio_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto n = e.path().filename().string();
    if (n != "events.jsonl") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A session whose files someone with access to the library replaced by a link out of it.
struct PlantedLink {
  std::string name;
  fs::path session;  // the folder to make active
  fs::path refused;  // the link a command names when it refuses to follow it
};

// Plants links below the library root `root`, all pointing into `outside`, which holds a compatible
// take (1600 samples at 16 kHz mono) as "audio.wav" and "s/audio.wav", so that a followed link
// would have something to continue, archive or replace.
inline std::vector<PlantedLink> plant_links(const fs::path& root, const fs::path& outside) {
  for (const fs::path& take : {outside / "audio.wav", outside / "s" / "audio.wav"}) {
    fs::create_directories(take.parent_path());
    write_wav(take, 1, 16000, std::vector<int16_t>(1600, 7));
  }
  const fs::path course = root / "Course";
  fs::create_directories(course / "file-linked");
  fs::create_symlink(outside / "audio.wav", course / "file-linked" / "audio.wav");
  fs::create_directories(course / "dangling");
  fs::create_symlink(outside / "absent.wav", course / "dangling" / "audio.wav");
  fs::create_directory_symlink(outside, course / "folder-linked");
  fs::create_directory_symlink(outside, root / "Linked");
  return {
      {"audio.wav links out", course / "file-linked", course / "file-linked" / "audio.wav"},
      {"audio.wav links to nothing", course / "dangling", course / "dangling" / "audio.wav"},
      {"session folder links out", course / "folder-linked", course / "folder-linked"},
      {"course folder links out", root / "Linked" / "s", root / "Linked" / "s"},
  };
}

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    fs::create_directories(session_);
    state_.session->set_active(session_);
    state_.audio->set_host(host_);
  }

  FakeDevice& device() { return *host_->device; }
  std::vector<nlohmann::json> events_of(const fs::path& dir) {
    auto e = marrowby_lib::events::read_events_in(dir);
    EXPECT_TRUE(e) << e.error();
    return e ? *e : std::vector<nlohmann::json>{};
  }
  std::vector<std::string> kinds_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : events_of(dir)) out.push_back(e.value("t", ""));
    return out;
  }
  fs::path audio_path() const { return session_ / "audio.wav"; }

  marrowby_lib::testing::TempDir tmp_;
  fs::path session_ = tmp_.path() / "Course" / "session-1";
  std::shared_ptr<FakeAudioHost> host_ = std::make_shared<FakeAudioHost>();
  marrowby_lib::state::AppState state_;
};

}  // namespace marrowby_lib::audio::testing
