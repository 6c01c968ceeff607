// A firmware model running inside the stand-in's process.
#include "instrument_endpoint.hpp"

#include <qarn_sim/instrument.hpp>

#include <stdexcept>

namespace qarn::sim {
namespace {

// Passes each call straight to an Instrument it owns. The calls return true whatever the
// instrument did, because there is no connection that could break; a read that times out shows up
// as a `got` of zero, not as false.
class LocalEndpoint final : public InstrumentEndpoint {
 public:
  explicit LocalEndpoint(const InstrumentConfig& config) : instrument_(config) {}

  bool write(Link link, const uint8_t* data, size_t size) override {
    instrument_.host_write(link, data, size);
    return true;
  }
  bool read(Link link, uint8_t* out, size_t max, int timeout_ms, size_t& got) override {
    got = instrument_.host_read(link, out, max, timeout_ms);
    return true;
  }
  bool available(Link link, size_t& count) override {
    count = instrument_.host_available(link);
    return true;
  }
  bool purge(Link link) override {
    instrument_.host_purge(link);
    return true;
  }
  bool set_fifo_stream_open(bool open) override {
    instrument_.set_fifo_stream_open(open);
    return true;
  }
  bool set_link_present(Link link, bool present) override {
    instrument_.set_link_present(link, present);
    return true;
  }
  bool stats(InstrumentStats& out) override {
    out = instrument_.stats();
    return true;
  }

 private:
  Instrument instrument_;
};

}  // namespace

std::unique_ptr<InstrumentEndpoint> make_local_endpoint(const FtdiModuleConfig& module) {
  InstrumentConfig config;
  // The instrument reports the module's serial unless the file says otherwise.
  if (!module.serial_stem.empty()) config.serial = module.serial_stem;
  // The list holds the global settings before the module's own, so applying it in order puts a
  // module's value for the same key after the global one.
  for (const auto& [key, value] : module.instrument) {
    std::string error;
    // An unknown key throws here just as a bad value does, although the configuration parser
    // passes over unknown global keys and never puts them in this list.
    if (apply_config_setting(config, key, value, error) != SettingResult::applied)
      throw std::runtime_error(key + ": " + error);
  }
  return std::make_unique<LocalEndpoint>(config);
}

}  // namespace qarn::sim
