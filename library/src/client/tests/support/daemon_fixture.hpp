// The real daemon on a private system bus, fresh for every test case, with the
// check that every client call closed its connection (the daemon keeps its own:
// its service connection and one per worker thread for its questions to the bus).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <pexar/bustest/private_bus.hpp>

#include "support/bus_watch.hpp"

namespace pexar::client::testing {

class DaemonTest : public bustest::DaemonOnBusTest {
 protected:
  void TearDown() override {
    // No connection of this process is left once every call has closed its own.
    if (bus_) {
      EXPECT_TRUE(settle_to(bus_->address(), 0, ::getpid())) << "a client connection stayed open";
    }
    DaemonOnBusTest::TearDown();
  }
};

}  // namespace pexar::client::testing
