// GoogleTest helpers for tests that run the driver in the simulator: the leak
// and misuse checks, and a fixture that ends every test with both.
#pragma once

#include <gtest/gtest.h>

#include <sstream>

#include "sim/DriverImage.h"
#include "sim/Simulator.h"

namespace sim {

// Passes when every pool or page buffer the driver allocated has been freed,
// apart from those it published (configuration tables, protocol interfaces)
// and those the test marked as its own.
inline ::testing::AssertionResult DriverLeakedNothing(const Simulator &sim) {
  std::vector<Allocation> leaks = sim.DriverLeaks();
  if (leaks.empty()) return ::testing::AssertionSuccess();
  std::ostringstream text;
  text << leaks.size() << " buffer(s) still allocated:";
  for (const Allocation &a : leaks) {
    text << "\n  buffer#" << a.serial << ": " << a.size << " bytes of memory type " << a.type << " from " << a.by;
  }
  text << "\ncall log:\n" << sim.CallLogText();
  return ::testing::AssertionFailure() << text.str();
}

// Passes when the simulator saw no misuse of the firmware (bad frees,
// services it does not provide, TPL moved the wrong way).
inline ::testing::AssertionResult NoFirmwareMisuse(const Simulator &sim) {
  if (sim.Misuse().empty()) return ::testing::AssertionSuccess();
  std::ostringstream text;
  for (const std::string &m : sim.Misuse()) text << "\n  " << m;
  return ::testing::AssertionFailure() << "firmware misuse:" << text.str();
}

// A fresh simulator per test; every test ends by checking that the driver
// leaked nothing and misused nothing.
class SimulatorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(DriverLeakedNothing(sim));
    EXPECT_TRUE(NoFirmwareMisuse(sim));
  }
  Simulator sim;
};

}  // namespace sim
