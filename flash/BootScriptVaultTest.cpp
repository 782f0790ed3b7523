// The SmmVault client: argument checks, the bytes of each message, and what
// each operation answers, against the simulator's SMM communication model.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/BootScriptVault.h"
#include "sim/SmmVault.h"
#include "sim/Testing.h"

namespace {

using sim::Bytes;

// The bytes within each field differ, so a swapped byte order shows: the first field, 0x01234567,
// lies in memory as 67 45 23 01.
constexpr EFI_GUID Entry = {0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
// What an operation returns when ReturnStatus comes back just as it was sent.
constexpr EFI_STATUS AllOnes = ~EFI_STATUS{0};
// Narrows the LocateProtocol count to lookups of this one protocol.
const std::string CommunicationText = sim::GuidText(EFI_SMM_COMMUNICATION_PROTOCOL_GUID);

enum class Op { Store, Restore, Attributes };
// Absent installs no protocol at all. Silent delivers the message but leaves it unanswered, and
// CommunicateFails makes the Communicate call itself report an error.
enum class Vault { Absent, Answers, Silent, CommunicateFails };

// One row of the table: the first fields set up the call, and those from status on say what must
// come of it. Fields an operation does not use are simply ignored, such as length for a store.
struct ClientCase {
  const char *name;
  Op op;
  Vault vault;
  bool guid;
  bool buffer;   // a 16-byte pool buffer, else NULL
  bool length;   // restore: Length given (else NULL)
  UINT64 value;  // store: Length; restore: *Length in; attributes: Attributes
  bool held;     // the vault already holds Entry (16 bytes, attribute 1)
  EFI_STATUS status;
  bool communicated;
  UINT64 lengthBack;  // restore with Length: *Length afterwards
};

// The bytes the message must have: communicate header, then the vault message.
Bytes Expected(uint32_t command, uint64_t first, uint64_t second) {
  // Header 16 + GUID 16 + one 8-byte field = 40 for attributes; store and restore have a second
  // 8-byte field, which makes 48.
  const uint32_t size = command == 4 ? 40 : 48;
  // Starts from zeros, so the upper bytes of the length and command fields need no writing: each
  // of their values fits in one byte.
  Bytes b(24 + size, 0);
  // In memory the first three fields of a GUID are little-endian and the last eight bytes keep
  // their written order.
  const uint8_t vaultGuid[16] = {0xBD, 0xFE, 0x3C, 0x2A, 0xE8, 0x27, 0x0A, 0x4D,
                                 0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0};
  const uint8_t entryGuid[16] = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                                 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  std::memcpy(b.data(), vaultGuid, 16);
  b[16] = static_cast<uint8_t>(size);  // MessageLength, a UINTN
  b[24] = static_cast<uint8_t>(command);
  b[28] = static_cast<uint8_t>(size);   // DataLength
  std::memset(b.data() + 32, 0xFF, 8);  // ReturnStatus
  std::memcpy(b.data() + 40, entryGuid, 16);
  // Offset 56 is the 24-byte communicate header plus 32 into the message: Buffer for store and
  // restore, Attributes for command 4. Length follows at 64.
  std::memcpy(b.data() + 56, &first, 8);
  if (command != 4) std::memcpy(b.data() + 64, &second, 8);
  return b;
}

class Client : public sim::SimulatorTest, public ::testing::WithParamInterface<ClientCase> {
 protected:
  // The client reaches the firmware through TheBootServices, so the simulator's tables are
  // attached before each case body runs.
  void SetUp() override { sim::AttachServiceTables(sim); }
};

TEST_P(Client, ChecksSendsAndAnswers) {
  const ClientCase &c = GetParam();
  sim::SmmCommunicationModel *comm = nullptr;
  // With Vault::Absent comm stays null. The later uses of it depend on communicated or on
  // EFI_SUCCESS, so a row with an absent vault must expect neither.
  if (c.vault != Vault::Absent) comm = &sim::InstallSmmCommunication(sim);
  if (c.vault == Vault::Silent) comm->vaultAnswers = false;
  if (c.vault == Vault::CommunicateFails) {
    sim.FailService("SmmCommunication.Communicate", sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  }
  uint8_t *buffer = static_cast<uint8_t *>(sim.TestAllocatePool(16));
  // The bytes A0 to AF never equal the 0x3C of the kept copy, so every byte of buffer tells
  // whether a restore wrote it.
  for (int i = 0; i < 16; i++) buffer[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t *kept = static_cast<uint8_t *>(sim.TestAllocatePool(16));
  std::memset(kept, 0x3C, 16);
  if (c.held && comm != nullptr) {
    // The entry is put straight into the model rather than stored through the client, so the call
    // under test remains the only one recorded. Its attribute starts at 1, which lets
    // AttributesZero show a real change.
    comm->entries.push_back(sim::VaultEntry{Entry, Bytes(kept, kept + 16), reinterpret_cast<uint64_t>(kept), 1});
  }
  const EFI_GUID *guid = c.guid ? &Entry : nullptr;
  // A separate variable, because a restore writes through its address; c.value keeps the number
  // that was sent for the comparisons below.
  UINTN length = static_cast<UINTN>(c.value);

  EFI_STATUS status = EFI_SUCCESS;
  switch (c.op) {
    case Op::Store:
      status = StoreInSmmVault(guid, c.buffer ? buffer : nullptr, length);
      break;
    case Op::Restore:
      status = RestoreFromSmmVault(guid, c.buffer ? buffer : nullptr, c.length ? &length : nullptr);
      break;
    case Op::Attributes:
      status = SetSmmVaultEntryAttributes(guid, c.value);
      break;
  }
  EXPECT_EQ(status, c.status);

  // An argument refused is refused before the protocol is even looked for.
  const bool argumentsPass = c.status != EFI_INVALID_PARAMETER || c.communicated;
  EXPECT_EQ(sim.CountCalls("LocateProtocol", CommunicationText), argumentsPass ? 1u : 0u) << sim.CallLogText();
  EXPECT_EQ(sim.CountCalls("SmmCommunication.Communicate"), c.communicated ? 1u : 0u);
  if (c.communicated) {
    // Stops here on a wrong count, since calls[0] is read next.
    ASSERT_EQ(comm->calls.size(), 1u);
    const sim::CommunicateRecord &r = comm->calls[0];
    // The command numbers are written out instead of taken from the header, so changing a constant
    // there makes the byte comparison fail.
    const uint32_t command = c.op == Op::Store ? 1 : c.op == Op::Restore ? 3 : 4;
    const uint64_t first = c.op == Op::Attributes ? c.value : c.buffer ? reinterpret_cast<uint64_t>(buffer) : 0;
    // A restore without Length must send 0. For attributes this value goes unused, as Expected
    // skips the second field for command 4.
    const uint64_t second = c.op == Op::Restore && !c.length ? 0 : c.value;
    // The expected bytes have ReturnStatus still all ones, even in rows where the vault answers,
    // so sent has to be the message as it was before the answer.
    EXPECT_EQ(r.sent, Expected(command, first, second));
    EXPECT_TRUE(r.sizeGiven);
    EXPECT_EQ(r.size, command == 4 ? 64u : 72u);
  }
  // Also checked when the call fails: RestoreIntoTooLittle sends 15 and gets 16 back, while
  // RestoreLengthWithoutBuffer is refused and must leave its 16 alone.
  if (c.op == Op::Restore && c.length) EXPECT_EQ(length, c.lengthBack);
  // A restore into the buffer brings the kept bytes; nothing else touches it.
  const bool restored = c.op == Op::Restore && c.buffer && c.status == EFI_SUCCESS;
  for (int i = 0; i < 16; i++) ASSERT_EQ(buffer[i], restored ? 0x3C : 0xA0 + i) << "byte " << i;
  if (c.op == Op::Store && c.status == EFI_SUCCESS) {
    ASSERT_NE(comm->Entry(Entry), nullptr);
    // StorePart passes 5, so just A0 to A4 may be kept, not the whole 16 bytes.
    EXPECT_EQ(comm->Entry(Entry)->bytes, Bytes(buffer, buffer + c.value));
  }
  if (c.op == Op::Attributes && c.status == EFI_SUCCESS) EXPECT_EQ(comm->Entry(Entry)->attributes, c.value);
}

// The name field becomes part of the test name, so it must be unique and made of letters and
// digits. A new row also needs its expected results to agree: a refused call has communicated
// false, and a restore given Length needs lengthBack even when it fails.
INSTANTIATE_TEST_SUITE_P(
    Vault, Client,
    ::testing::Values(
        // name, op, vault, guid, buffer, length, value, held, status, communicated, lengthBack
        ClientCase{"Store", Op::Store, Vault::Answers, true, true, false, 16, false, EFI_SUCCESS, true, 0},
        ClientCase{"StorePart", Op::Store, Vault::Answers, true, true, false, 5, false, EFI_SUCCESS, true, 0},
        ClientCase{"StoreHeld", Op::Store, Vault::Answers, true, true, false, 16, true, EFI_ALREADY_STARTED, true, 0},
        ClientCase{"StoreNoGuid", Op::Store, Vault::Answers, false, true, false, 16, false, EFI_INVALID_PARAMETER,
                   false, 0},
        ClientCase{"StoreNoBuffer", Op::Store, Vault::Answers, true, false, false, 16, false, EFI_INVALID_PARAMETER,
                   false, 0},
        ClientCase{"StoreNoLength", Op::Store, Vault::Answers, true, true, false, 0, false, EFI_INVALID_PARAMETER,
                   false, 0},
        ClientCase{"StoreNoVault", Op::Store, Vault::Absent, true, true, false, 16, false, EFI_NOT_STARTED, false, 0},
        ClientCase{"StoreSilent", Op::Store, Vault::Silent, true, true, false, 16, false, AllOnes, true, 0},
        // Communicate's own status is not looked at: no answer is all ones.
        ClientCase{"StoreUndelivered", Op::Store, Vault::CommunicateFails, true, true, false, 16, false, AllOnes, true,
                   0},
        ClientCase{"RestoreIntoBuffer", Op::Restore, Vault::Answers, true, true, true, 16, true, EFI_SUCCESS, true, 16},
        ClientCase{"RestoreIntoTooLittle", Op::Restore, Vault::Answers, true, true, true, 15, true,
                   EFI_BUFFER_TOO_SMALL, true, 16},
        ClientCase{"RestoreInPlace", Op::Restore, Vault::Answers, true, false, false, 0, true, EFI_SUCCESS, true, 0},
        ClientCase{"RestoreUnknown", Op::Restore, Vault::Answers, true, true, true, 16, false, EFI_NOT_FOUND, true, 16},
        ClientCase{"RestoreBufferWithoutLength", Op::Restore, Vault::Answers, true, true, false, 16, true,
                   EFI_INVALID_PARAMETER, false, 0},
        ClientCase{"RestoreLengthWithoutBuffer", Op::Restore, Vault::Answers, true, false, true, 16, true,
                   EFI_INVALID_PARAMETER, false, 16},
        ClientCase{"RestoreNoGuid", Op::Restore, Vault::Answers, false, false, false, 0, true, EFI_INVALID_PARAMETER,
                   false, 0},
        ClientCase{"RestoreNoVault", Op::Restore, Vault::Absent, true, true, true, 16, false, EFI_NOT_STARTED, false,
                   16},
        // Nothing written back: the Length sent comes back as it went.
        ClientCase{"RestoreSilent", Op::Restore, Vault::Silent, true, true, true, 9, true, AllOnes, true, 9},
        ClientCase{"AttributesOne", Op::Attributes, Vault::Answers, true, false, false, 1, true, EFI_SUCCESS, true, 0},
        ClientCase{"AttributesZero", Op::Attributes, Vault::Answers, true, false, false, 0, true, EFI_SUCCESS, true, 0},
        ClientCase{"AttributesTwo", Op::Attributes, Vault::Answers, true, false, false, 2, true, EFI_INVALID_PARAMETER,
                   false, 0},
        ClientCase{"AttributesTopBit", Op::Attributes, Vault::Answers, true, false, false, 0x8000000000000001ULL, true,
                   EFI_INVALID_PARAMETER, false, 0},
        ClientCase{"AttributesNoGuid", Op::Attributes, Vault::Answers, false, false, false, 1, true,
                   EFI_INVALID_PARAMETER, false, 0},
        ClientCase{"AttributesUnknown", Op::Attributes, Vault::Answers, true, false, false, 1, false, EFI_NOT_FOUND,
                   true, 0},
        ClientCase{"AttributesNoVault", Op::Attributes, Vault::Absent, true, false, false, 1, false, EFI_NOT_STARTED,
                   false, 0},
        ClientCase{"AttributesSilent", Op::Attributes, Vault::Silent, true, false, false, 1, true, AllOnes, true, 0}),
    [](const ::testing::TestParamInfo<ClientCase> &info) { return std::string(info.param.name); });

// EFI_ERROR looks at the top bit, which all ones has set, so callers that use the macro treat a
// missing answer as a failure.
TEST(VaultClient, AllOnesReadsAsAnError) { EXPECT_TRUE(EFI_ERROR(static_cast<EFI_STATUS>(SmmVaultNoAnswer))); }

// Runs the three operations in sequence on one entry, where the table tests each alone. It is a
// plain TEST without the fixture, so it creates its own simulator and attaches the tables itself.
TEST(VaultClient, RestoreInPlacePutsTheBytesBack) {
  sim::Simulator sim;
  sim::AttachServiceTables(sim);
  sim::SmmCommunicationModel &comm = sim::InstallSmmCommunication(sim);
  uint8_t *region = static_cast<uint8_t *>(sim.TestAllocatePool(8));
  for (int i = 0; i < 8; i++) region[i] = static_cast<uint8_t>(i + 1);
  // Asserted rather than expected, because the restore below means nothing unless the entry was
  // stored.
  ASSERT_EQ(StoreInSmmVault(&Entry, region, 8), EFI_SUCCESS);
  ASSERT_EQ(SetSmmVaultEntryAttributes(&Entry, 1), EFI_SUCCESS);
  // Wipes the region, whose bytes were 1 to 8, so the final comparison can pass only if the
  // restore wrote every one of them.
  std::memset(region, 0, 8);
  // No address is given here, so the bytes can return to region only through the address that the
  // store sent.
  EXPECT_EQ(RestoreFromSmmVault(&Entry, nullptr, nullptr), EFI_SUCCESS);
  for (int i = 0; i < 8; i++) EXPECT_EQ(region[i], i + 1);
  // Store, set attributes and restore each communicate exactly once.
  EXPECT_EQ(comm.calls.size(), 3u);
  EXPECT_TRUE(sim::NoFirmwareMisuse(sim));
}

}  // namespace
