// A command sent again after its reply wait ran out, on either command link
// (the pseudo-terminal or the USB bridge): the repeated command gets the
// reply to itself, whether the earlier reply came late or never came.
#pragma once

#include "device/Device.hpp"

#include <qarn_sim/instrument.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

inline void check_repeated_command_gets_its_own_reply(qarn::timing::DeviceImpl& dev, qarn::sim::Instrument& model,
                                                      qarn::sim::Link link) {
  // 0x78 echoes the mask it applied in p7: an answer tells which send it is.
  const struct {
    const char* name;
    bool late;  // false: the first reply never comes
  } rows[] = {{"late reply, in the input when the command goes again", true},
              {"lost reply", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    qarn::sim::Faults f;
    if (row.late) {
      f.late_codes.set(0x78);
      f.late_reply_ms = 400;  // well after the wait of 50 ms, also on a busy machine
      f.late_reply_count = 1;
    } else {
      f.silent_codes.set(0x78);
    }
    model.set_faults(f);
    const int li = static_cast<int>(link);
    const qarn::sim::InstrumentStats before = model.stats();
    const uint8_t first = 0x05;
    ASSERT_EQ(dev.send_command(0x78, &first, 1, nullptr, 50), ZR_TIMEOUT);
    if (row.late) {
      // The late reply has reached the host's side of the link: the host's
      // receive queue of the USB module (its reads take from there), or the
      // pseudo-terminal, where the serial front end moved it.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (;;) {
        model.host_available(link);  // brings the model up to the clock
        const qarn::sim::InstrumentStats now = model.stats();
        if (link == qarn::sim::Link::fifo ? now.host_bytes_delivered[li] >= before.host_bytes_delivered[li] + 9
                                          : now.host_bytes_read[li] >= before.host_bytes_read[li] + 9)
          break;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the late reply never left the instrument";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      model.set_faults({});
    }
    EXPECT_EQ(dev.owed_replies(0xF8), 1u);
    for (const uint8_t mask : {0x03, 0x06}) {
      uint8_t reply[8] = {};
      ASSERT_EQ(dev.send_command(0x78, &mask, 1, reply, 2000), ZR_OK) << dev.last_error.get();
      EXPECT_EQ(reply[7], mask);
    }
    EXPECT_EQ(dev.owed_replies(0xF8), 0u);
    model.set_faults({});
  }
}
