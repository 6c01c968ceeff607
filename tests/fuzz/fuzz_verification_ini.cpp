// libFuzzer target: any byte string as the ".ini" file of each verification
// program that reads one (internal-stream check, overflow frequency check,
// stream-file cross-correlation check), read exactly as the program reads
// it beside its executable and then checked by the program's own
// validation. A setting the program cannot take must end the read with a
// standard exception that names it (a bad number, an unknown transport),
// never a crash or undefined behaviour; validation must then say what is
// wrong or accept the settings.
#include "fuzz_common.hpp"

#include <common/frame.hpp>
#include <internal_stream_xcorr/internal_stream_xcorr.hpp>
#include <overflow_frequency/overflow_frequency.hpp>
#include <stream_file_xcorr/stream_file_xcorr.hpp>

#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace {

namespace verify = qarn::verify;

// Runs `read` (which reads the ".ini" file), then `check` on success. A
// failing read must come as a standard exception with a text.
template <class Read, class Check>
void readThenCheck(Read&& read, Check&& check) {
  try {
    read();
  } catch (const std::exception& e) {
    if (std::string(e.what()).empty()) std::abort();
    return;
  }
  check();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The programs look beside argv[0] first: the scratch folder.
  static std::string program = fuzz::scratch_path("program");
  char* argv[] = {program.data(), nullptr};
  const std::filesystem::path root = fuzz::scratch_dir();
  std::ostringstream warnings;

  {
    namespace p = verify::internal_stream_xcorr;
    const std::string ini = fuzz::scratch_path(std::string(p::kIniName).c_str());
    fuzz::write_file(ini, data, size);
    p::Config config;
    verify::SettingTrail trail(&warnings);
    readThenCheck([&] { if (!p::load_config(config, argv, root, &trail)) std::abort(); },
                  [&] { (void)p::validate(config); });
    std::filesystem::remove(ini);
  }
  {
    namespace p = verify::stream_file_xcorr;
    const std::string ini = fuzz::scratch_path(std::string(p::kIniName).c_str());
    fuzz::write_file(ini, data, size);
    p::Config config;
    verify::SettingTrail trail(&warnings);
    readThenCheck([&] { if (!p::load_config(config, argv, root, &trail)) std::abort(); },
                  [&] { (void)p::validate(config); });
    std::filesystem::remove(ini);
  }
  {
    namespace p = verify::overflow_frequency;
    const std::string ini = fuzz::scratch_path(std::string(p::kIniName).c_str());
    fuzz::write_file(ini, data, size);
    p::Config config;
    verify::SettingTrail trail(&warnings);
    const auto apply = [&config](const std::string& key, const std::string& value) {
      return p::apply_config_line(config, key, value);
    };
    readThenCheck(
        [&] {
          const auto read = verify::read_config_file(
              verify::config_candidates(argv[0], p::kIniName, root),
              [&](const std::string& key, const std::string& value, const std::string& where) {
                trail.apply(key, value, where, apply);
              });
          if (!read) std::abort();
        },
        [&] {
          config.channel_mask = p::effective_mask(config.channel_mask);
          (void)p::validate(config);
        });
    std::filesystem::remove(ini);
  }
  return 0;
}
