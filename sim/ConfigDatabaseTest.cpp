// What the configuration database model itself holds the driver to: reads of
// the token's own width, members it does not provide; what it answers for
// tokens it does not hold, and enumerations that end, loop or repeat.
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

TEST(ConfigDatabaseModel, WhatItDoesNotHoldAnswersZeroOrFirmwareGarbage) {
  constexpr EFI_GUID Unknown = {0xDEAD, 0, 0, {0, 0, 0, 0, 0, 0, 0, 9}};
  for (bool firmware : {false, true}) {
    SCOPED_TRACE(firmware ? "like firmware" : "by default");
    sim::Simulator sim;
    sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
    db.Put32(Space, 1, 9);
    if (firmware) db.AnswerLikeFirmware();
    EFI_PCD_PROTOCOL *pcd = db.Protocol();
    const uint64_t garbage = firmware ? sim::ConfigDatabase::FirmwareGarbage : 0;
    EXPECT_EQ(pcd->Get64(&Unknown, 0x30000017), garbage);
    EXPECT_EQ(pcd->Get32(&Unknown, 1), static_cast<UINT32>(garbage));
    EXPECT_EQ(reinterpret_cast<uint64_t>(pcd->GetPtr(&Space, 2)), garbage);
    EXPECT_EQ(pcd->GetSize(&Space, 2), firmware ? 0x01400000u : 0u);
    EXPECT_EQ(pcd->Set32(&Space, 2, 1), EFI_NOT_FOUND);
    EXPECT_EQ(pcd->Set64(&Unknown, 2, 1), EFI_NOT_FOUND);
    UINTN token = 2;
    EXPECT_EQ(pcd->GetNextToken(&Space, &token), EFI_NOT_FOUND);
    // Asking a space for its first token is the way to know: never misuse.
    token = 0;
    EXPECT_EQ(pcd->GetNextToken(&Unknown, &token), EFI_NOT_FOUND);
    token = 0;
    EXPECT_EQ(pcd->GetNextToken(&Space, &token), EFI_SUCCESS);
    EXPECT_EQ(token, 1u);
    EXPECT_EQ(pcd->Get32(&Space, 1), 9u);
    EXPECT_EQ(sim.Misuse().size(), firmware ? 7u : 0u);
    if (firmware) EXPECT_NE(sim.Misuse()[0].find("Pcd.Get64 of 0000DEAD-"), std::string::npos) << sim.Misuse()[0];
  }
}

TEST(ConfigDatabaseModel, EnumerationsEndLoopOrRepeatAndSpacesComeAndGo) {
  sim::Simulator sim;
  sim::ConfigDatabase &db = sim::AddConfigDatabase(sim);
  constexpr EFI_GUID Empty = {0xE, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  db.Put32(Space, 3, 0).Put32(Space, 1, 0).Put32(Space, 2, 0).AddSpace(Empty);
  EFI_PCD_PROTOCOL *pcd = db.Protocol();
  auto next = [pcd](const EFI_GUID &space, UINTN from) {
    UINTN token = from;
    EFI_STATUS status = pcd->GetNextToken(&space, &token);
    return EFI_ERROR(status) ? ~UINTN{0} : token;
  };
  const UINTN failed = ~UINTN{0};
  EXPECT_EQ(next(Space, 0), 1u);
  EXPECT_EQ(next(Space, 2), 3u);
  EXPECT_EQ(next(Space, 3), 0u) << "after the last: 0";
  EXPECT_EQ(next(Empty, 0), 0u) << "a known space without tokens";
  db.EnumerateAs(Space, sim::ConfigDatabase::Enumeration::Loops);
  EXPECT_EQ(next(Space, 3), 1u) << "after the last: the first again";
  EXPECT_EQ(next(Space, 1), 2u);
  db.EnumerateAs(Space, sim::ConfigDatabase::Enumeration::Repeats);
  EXPECT_EQ(next(Space, 0), 1u);
  EXPECT_EQ(next(Space, 2), 2u) << "each token answers itself";
  EXPECT_EQ(next(Space, 4), failed);
  db.EnumerateAs(Space, sim::ConfigDatabase::Enumeration::Ends).Drop(Space, 2);
  EXPECT_EQ(next(Space, 1), 3u);
  EXPECT_EQ(next(Space, 2), failed);
  db.Forget(Space);
  EXPECT_EQ(next(Space, 0), failed);
  EXPECT_EQ(db.Find(Space, 1), nullptr);
  EXPECT_TRUE(sim.Misuse().empty());
}

}  // namespace
