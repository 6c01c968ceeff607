// Helpers of the stream tests: the simulated instrument's transcript as a
// line of tokens, ground truth as raw64 words, scoped environment settings
// and a temporary folder per test program.
#pragma once

#include "support/standin_config.hpp"

#include <qarn_sim/encoders.hpp>
#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace streams_test {

// What the host did on the instrument's links, oldest first: "u>12" a frame
// with code 0x12 sent on the serial link, "f>14" one on the FIFO channel,
// "f:open" / "f:closed" the FIFO channel switched into / out of synchronous
// FIFO mode. Replies are left out.
inline std::string host_actions(const qarn::sim::Instrument& model) {
  std::string out;
  for (const auto& e : model.transcript()) {
    const char link = e.link == qarn::sim::Link::uart ? 'u' : 'f';
    char token[16] = {};
    if (e.event == qarn::sim::TranscriptEvent::fifo_stream_opened) {
      std::snprintf(token, sizeof token, "%c:open", link);
    } else if (e.event == qarn::sim::TranscriptEvent::fifo_stream_closed) {
      std::snprintf(token, sizeof token, "%c:closed", link);
    } else if (e.direction == qarn::sim::Direction::to_instrument) {
      std::snprintf(token, sizeof token, "%c>%02X", link, unsigned{e.frame[0]});
    } else {
      continue;
    }
    if (!out.empty()) out += ' ';
    out += token;
  }
  return out;
}

// Frames the host sent with one code.
inline std::vector<std::array<uint8_t, 9>> sent_frames(const qarn::sim::Instrument& model, uint8_t code) {
  std::vector<std::array<uint8_t, 9>> out;
  for (const auto& e : model.transcript()) {
    if (e.event == qarn::sim::TranscriptEvent::frame && e.direction == qarn::sim::Direction::to_instrument &&
        e.frame[0] == code) {
      out.push_back(e.frame);
    }
  }
  return out;
}

inline std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The raw64 word the instrument sent for a ground-truth tag of an inputs
// stream ("ps") or a calibration stream ("raw_cf").
inline uint64_t truth_word(const qarn::sim::TruthTag& t, bool calibration) {
  return calibration ? qarn::sim::raw64_cf_word(t.channel, t.coarse, t.fine)
                     : qarn::sim::raw64_ps_word(t.channel, t.time_ps);
}

// Waits until `done` holds, checking every millisecond, for at most
// `limit_ms`.
inline bool wait_until(const std::function<bool()>& done, int limit_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sets an environment variable for one scope (unset when `value` is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary folder for the whole program, made TMPDIR and HOME, removed at
// the end.
class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = make_private_home("qarn-streams");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
};

}  // namespace streams_test
