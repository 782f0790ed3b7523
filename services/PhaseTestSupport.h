// Test support for the phase routines: where the image runs (no SMM on the
// platform, SMM present but the code outside it, the code inside SMM), the
// ExitBootServices watches among the simulator's events, and a fixture that
// ends every test with the leak and misuse checks, SMRAM included.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/Smm.h"
#include "sim/Testing.h"
#include "uefi/Guids.h"

namespace phase_test {

enum class Where { NoSmm, OutsideSmm, InSmm };

inline const char *WhereName(Where where) {
  switch (where) {
    case Where::NoSmm:
      return "NoSmm";
    case Where::OutsideSmm:
      return "OutsideSmm";
    case Where::InSmm:
      return "InSmm";
  }
  return "?";
}

// The SMM model the platform has, or NULL without SMM.
inline sim::SmmModel *SetUpSmm(sim::Simulator &s, Where where) {
  if (where == Where::NoSmm) return nullptr;
  return &sim::InstallSmm(s, where == Where::InSmm);
}

inline std::vector<sim::EventInfo> GroupEvents(const sim::Simulator &s, const EFI_GUID &group) {
  std::vector<sim::EventInfo> found;
  for (const sim::EventInfo &e : s.Events()) {
    if (e.hasGroup && sim::SameGuid(e.group, group)) found.push_back(e);
  }
  return found;
}

inline std::vector<sim::EventInfo> ExitWatches(const sim::Simulator &s) {
  return GroupEvents(s, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
}

inline ::testing::AssertionResult SmramLeakedNothing(const sim::SmmModel &smm) {
  std::vector<sim::SmramAllocation> leaks = smm.Leaks();
  if (leaks.empty()) return ::testing::AssertionSuccess();
  std::ostringstream text;
  text << leaks.size() << " SMRAM buffer(s) neither freed nor published:";
  for (const sim::SmramAllocation &a : leaks) text << "\n  smram#" << a.serial << ": " << a.size << " bytes";
  return ::testing::AssertionFailure() << text.str();
}

// The service tables attached (start-up steps 1 and 2), nothing else run.
class PhaseTest : public sim::SimulatorTest {
 protected:
  void SetUp() override { sim::AttachServiceTables(sim); }
  void TearDown() override {
    sim::SimulatorTest::TearDown();
    if (smm != nullptr) EXPECT_TRUE(SmramLeakedNothing(*smm));
  }
  void Platform(Where where) { smm = SetUpSmm(sim, where); }
  sim::SmmModel *smm = nullptr;
};

}  // namespace phase_test
