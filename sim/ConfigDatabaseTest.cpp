// What the configuration database model itself holds the driver to: reads of
// the token's own width, members it does not provide.
#include <gtest/gtest.h>

#include "sim/ConfigDatabase.h"

namespace {

// Calls the protocol's table the way a driver would and compares the answers with what the
// simulator recorded. Each test builds its own simulator and database, so logs, misuse notes and
// fault counts start fresh.
constexpr EFI_GUID Space = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

TEST(ConfigDatabaseModel, ReadOfAnotherWidthAndUnprovidedMembersAreMisuse) {
  sim::Simulator sim;
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  db.Put64(Space, 1, 0x1122334455667788ULL).Put32(Space, 2, 5);
  EFI_PCD_PROTOCOL *pcd = db.Protocol();
  EXPECT_EQ(pcd->Get32(&Space, 1), 0u);
  EXPECT_EQ(pcd->Get64(&Space, 2), 0u);
  EXPECT_EQ(pcd->GetSize(&Space, 1), 8u);
  EXPECT_EQ(pcd->Set64(&Space, 2, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd->Get8(&Space, 2), 0u);
  // The three notes come from Get32, Get64 and Get8. The mismatched Set64 adds none, because a
  // write reports the wrong width through its status.
  ASSERT_EQ(sim.Misuse().size(), 3u);
  EXPECT_NE(sim.Misuse()[0].find("Pcd.Get32"), std::string::npos);
  EXPECT_NE(sim.Misuse()[2].find("Pcd.Get8 is not provided"), std::string::npos);
  EXPECT_EQ(sim.CallNames(),
            (std::vector<std::string>{"Pcd.Get32", "Pcd.Get64", "Pcd.GetSize", "Pcd.Set64", "Pcd.Get8"}));
  EXPECT_EQ(sim.ProtocolOn(db.Handle(), EFI_PCD_PROTOCOL_GUID), pcd);
}

TEST(ConfigDatabaseModel, MemberFaultPlansAreCountedPerMember) {
  sim::Simulator sim;
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  db.Put32(Space, 1, 9);
  // Once(2, ...) fails the second Set32 only; the Get32 calls in between do not advance its count,
  // and the value stays 10 afterwards.
  sim.FailService("Pcd.Set32", sim::FaultPlan::Once(2, EFI_DEVICE_ERROR));
  EFI_PCD_PROTOCOL *pcd = db.Protocol();
  EXPECT_EQ(pcd->Get32(&Space, 1), 9u);
  EXPECT_EQ(pcd->Set32(&Space, 1, 10), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(&Space, 1), 10u);
  EXPECT_EQ(pcd->Set32(&Space, 1, 11), EFI_DEVICE_ERROR);
  EXPECT_EQ(pcd->Get32(&Space, 1), 10u);
  EXPECT_TRUE(sim.Misuse().empty());
}

}  // namespace
