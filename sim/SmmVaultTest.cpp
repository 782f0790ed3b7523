// The SMM communication protocol with the SmmVault behind it, and the
// lock-time signals, through the protocol as the driver calls them. Messages
// are built here byte by byte at the vault's offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/Smm.h"
#include "sim/SmmLock.h"
#include "sim/SmmVault.h"
#include "sim/Testing.h"

namespace {

using sim::Bytes;

constexpr EFI_GUID EntryA = {0xA0000001, 0x0001, 0x0001, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID EntryB = {0xB0000002, 0x0002, 0x0002, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID OtherHandler = {0xC0000003, 0x0003, 0x0003, {3, 3, 3, 3, 3, 3, 3, 3}};
// Seeds ReturnStatus: EFI_SUCCESS is 0, so a zero-filled field could not show whether the vault
// wrote an answer.
constexpr uint64_t AllOnes = ~uint64_t{0};

void Put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put64(Bytes &b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
uint64_t Get64(const Bytes &b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// A communicate buffer: header (GUID, MessageLength), then the vault message.
Bytes VaultBuffer(uint32_t command, const EFI_GUID &entry, uint64_t first, uint64_t second, uint32_t dataLength = 0,
                  const EFI_GUID &handler = sim::SmmVaultHandlerGuid) {
  // The length a command needs after the header; command 2, which the vault does not know, gets 48
  // like store and restore.
  const uint32_t size = command == 4 ? 40 : 48;
  // 0 asks for the matching DataLength, so this helper cannot build a message whose DataLength is
  // 0.
  if (dataLength == 0) dataLength = size;
  Bytes b(24 + size, 0);
  std::memcpy(b.data(), &handler, 16);
  // MessageLength keeps the true size even when dataLength is overridden, so Communicate accepts
  // the buffer and the vault itself has to refuse the mismatch.
  Put64(b, 16, size);
  Put32(b, 24, command);
  Put32(b, 28, dataLength);
  Put64(b, 32, AllOnes);
  // Offsets here are the vault's plus the 24-byte header: the GUID at 16 + 24 = 40, then 56 and 64
  // for the two values.
  std::memcpy(b.data() + 40, &entry, 16);
  Put64(b, 56, first);
  // A command 4 buffer is 64 bytes long, so a write at offset 64 would run past its end.
  if (command != 4) Put64(b, 64, second);
  return b;
}

// Fixture with the vault installed and two 32-byte pool buffers that the vault can reach. source
// holds 0x10 to 0x2F and target 0xEE throughout, values that do not overlap, so a test can tell
// restored bytes from untouched ones.
class VaultTest : public sim::SimulatorTest {
 protected:
  void SetUp() override {
    source = static_cast<uint8_t *>(sim.TestAllocatePool(32));
    target = static_cast<uint8_t *>(sim.TestAllocatePool(32));
    for (int i = 0; i < 32; i++) source[i] = static_cast<uint8_t>(0x10 + i);
    std::memset(target, 0xEE, 32);
  }
  // Sends the buffer with its own size; answers ReturnStatus as written back.
  uint64_t Send(Bytes &b) {
    UINTN size = b.size();
    // Communicate's own status is dropped; if the message does not reach the vault, ReturnStatus
    // at offset 32 (24 + 8) stays AllOnes, which a caller can compare against.
    comm.Protocol()->Communicate(comm.Protocol(), b.data(), &size);
    return Get64(b, 32);
  }
  uint64_t Address(const void *p) { return reinterpret_cast<uint64_t>(p); }
  sim::SmmCommunicationModel &comm = sim::InstallSmmCommunication(sim);
  uint8_t *source = nullptr;
  uint8_t *target = nullptr;
};

// --- Communicate itself --------------------------------------------------------------------

TEST_F(VaultTest, CommunicateIsFoundInTheBootDatabase) {
  EFI_SMM_COMMUNICATION_PROTOCOL *found = nullptr;
  ASSERT_EQ(sim.BootServices()->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, nullptr, (VOID **)&found),
            EFI_SUCCESS);
  EXPECT_EQ(found, comm.Protocol());
}

// One way to call Communicate, given as changes to a valid 72-byte store; status is what
// Communicate returns, not the vault's ReturnStatus.
struct BufferCase {
  const char *name;
  bool nullBuffer;
  bool nullSize;
  long sizeAdjust;         // added to the buffer's true size
  uint64_t messageLength;  // written into the header (0: the true one)
  bool otherHandler;
  const char *fault;  // a fault plan of Communicate, or NULL
  EFI_STATUS status;
  bool delivered;
};

class CommunicateBuffers : public VaultTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(CommunicateBuffers, AreCheckedRecordedAndDelivered) {
  const BufferCase &c = GetParam();
  if (c.fault != nullptr) sim.FailService(c.fault, sim::FaultPlan::Once(1, EFI_DEVICE_ERROR));
  Bytes b = VaultBuffer(1, EntryA, Address(source), 32, 0, c.otherHandler ? OtherHandler : sim::SmmVaultHandlerGuid);
  if (c.messageLength != 0) Put64(b, 16, c.messageLength);
  const Bytes before = b;
  // A negative sizeAdjust works through unsigned wrap-around: 72 plus -49 gives 23.
  UINTN size = b.size() + c.sizeAdjust;
  Bytes room = b;
  room.resize(b.size() + 64, 0);  // the buffer may claim more than the message
  EFI_STATUS status =
      comm.Protocol()->Communicate(comm.Protocol(), c.nullBuffer ? nullptr : room.data(), c.nullSize ? nullptr : &size);
  EXPECT_EQ(status, c.status);
  ASSERT_EQ(comm.calls.size(), 1u);
  const sim::CommunicateRecord &r = comm.calls[0];
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.delivered, c.delivered);
  EXPECT_EQ(r.sizeGiven, !c.nullSize);
  // Skipped where sent holds less than a message: nothing for a null buffer, 23 bytes for the
  // short size, and the header alone for an oversized claim.
  if (!c.nullBuffer && c.status != EFI_BAD_BUFFER_SIZE && r.sent.size() >= 24) {
    // What was sent is recorded byte for byte.
    EXPECT_TRUE(std::equal(r.sent.begin(), r.sent.begin() + std::min(r.sent.size(), before.size()), before.begin()));
  }
  EXPECT_EQ(comm.entries.size(), c.delivered ? 1u : 0u);
  // Reads room, the buffer that was actually passed; b was its template. An undelivered message
  // must keep its AllOnes.
  EXPECT_EQ(Get64(room, 32), c.delivered ? EFI_SUCCESS : AllOnes);
  if (c.status == EFI_BAD_BUFFER_SIZE && !c.nullSize) EXPECT_EQ(size, comm.maxBufferSize);
  EXPECT_EQ(sim.CountCalls("SmmCommunication.Communicate"), 1u);
}

// The buffer is 72 bytes: -49 gives 23, one short of the header; -1 gives 71, which leaves 47
// bytes for a 48-byte message; +40 gives 112, still inside the 136 bytes of room. A header length
// of 5000 makes 5024 and an adjustment of 5000 makes 5072, both above the maximum of 4096.
INSTANTIATE_TEST_SUITE_P(
    Vault, CommunicateBuffers,
    ::testing::Values(
        BufferCase{"Delivered", false, false, 0, 0, false, nullptr, EFI_SUCCESS, true},
        BufferCase{"SizeFromTheHeader", false, true, 0, 0, false, nullptr, EFI_SUCCESS, true},
        BufferCase{"RoomBeyondTheMessage", false, false, 40, 0, false, nullptr, EFI_SUCCESS, true},
        BufferCase{"NullBuffer", true, false, 0, 0, false, nullptr, EFI_INVALID_PARAMETER, false},
        BufferCase{"SizeBelowTheHeader", false, false, -49, 0, false, nullptr, EFI_INVALID_PARAMETER, false},
        BufferCase{"MessageLongerThanTheSize", false, false, -1, 0, false, nullptr, EFI_INVALID_PARAMETER, false},
        BufferCase{"MessageBeyondTheMaximum", false, true, 0, 5000, false, nullptr, EFI_BAD_BUFFER_SIZE, false},
        BufferCase{"SizeBeyondTheMaximum", false, false, 5000, 0, false, nullptr, EFI_BAD_BUFFER_SIZE, false},
        BufferCase{"NoHandlerForTheGuid", false, false, 0, 0, true, nullptr, EFI_NOT_FOUND, false},
        BufferCase{"Fault", false, false, 0, 0, false, "SmmCommunication.Communicate", EFI_DEVICE_ERROR, false}),
    [](const ::testing::TestParamInfo<BufferCase> &info) { return std::string(info.param.name); });

// --- The vault's commands --------------------------------------------------------------------

TEST_F(VaultTest, StoreKeepsACopyAndWhereItCameFrom) {
  Bytes b = VaultBuffer(1, EntryA, Address(source), 32);
  EXPECT_EQ(Send(b), EFI_SUCCESS);
  ASSERT_EQ(comm.entries.size(), 1u);
  const sim::VaultEntry *e = comm.Entry(EntryA);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->bytes, Bytes(source, source + 32));
  EXPECT_EQ(e->storedFrom, Address(source));
  EXPECT_EQ(e->attributes, 0u);
  source[0] = 0x99;  // a copy, not a reference
  EXPECT_EQ(comm.Entry(EntryA)->bytes[0], 0x10);
  // The answered bytes differ from the sent ones in ReturnStatus only.
  Bytes sent = comm.calls[0].sent, answered = comm.calls[0].answered;
  EXPECT_EQ(Get64(sent, 32), AllOnes);
  EXPECT_EQ(Get64(answered, 32), EFI_SUCCESS);
  // Undoes the one expected change, so comparing whole buffers proves that no other byte moved.
  Put64(answered, 32, AllOnes);
  EXPECT_EQ(sent, answered);
}

// One command sent to a vault that already holds 24 bytes under EntryA. first and second follow
// the message's last two fields, except for command 4, where first is ignored and second is the
// Attributes.
struct CommandCase {
  const char *name;
  uint32_t command;
  int entry;        // 0 EntryA (stored from source, attributes 0), 1 EntryB (never stored)
  int first;        // Buffer: 0 zero, 1 source, 2 target, 3 a stack address
  uint64_t second;  // Length, or for command 4 the Attributes
  uint32_t dataLength;
  EFI_STATUS status;
  uint64_t lengthBack;  // the Length field afterwards (commands 1 and 3)
};

class Commands : public VaultTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, AnswerInReturnStatus) {
  const CommandCase &c = GetParam();
  // Stores 24 of the 32 source bytes, so the last 8 bytes of target show that a restore writes no
  // more than the entry holds, even with room for 32.
  Bytes stored = VaultBuffer(1, EntryA, Address(source), 24);
  ASSERT_EQ(Send(stored), EFI_SUCCESS);
  // A real address, but outside the simulator's allocations, so the vault must refuse to read it.
  uint8_t onStack[8] = {};
  const uint64_t buffers[] = {0, Address(source), Address(target), Address(onStack)};
  // Command 4 carries its Attributes where the others carry Buffer, so c.second goes into the
  // first value here.
  Bytes b = c.command == 4
                ? VaultBuffer(4, c.entry == 0 ? EntryA : EntryB, c.second, 0, c.dataLength)
                : VaultBuffer(c.command, c.entry == 0 ? EntryA : EntryB, buffers[c.first], c.second, c.dataLength);
  EXPECT_EQ(Send(b), c.status);
  if (c.command != 4) EXPECT_EQ(Get64(b, 64), c.lengthBack);
  // Only a successful restore into the target moves bytes there.
  const bool restored = c.command == 3 && c.status == EFI_SUCCESS && c.first == 2;
  for (int i = 0; i < 32; i++) {
    ASSERT_EQ(target[i], restored && i < 24 ? 0x10 + i : 0xEE) << "byte " << i;
  }
  EXPECT_EQ(comm.entries.size(), c.command == 1 && c.status == EFI_SUCCESS ? 2u : 1u);
  EXPECT_EQ(comm.Entry(EntryA)->attributes, c.command == 4 && c.status == EFI_SUCCESS ? c.second : 0u);
}

// Several cases lie one step past a limit: a store of 33 bytes leaves the 32-byte source, and a
// restore with room for 23 is refused and told 24. UnknownCommand sends a plausible DataLength of
// 48, so the command number alone causes the refusal. AttributesHighBit sets bit 0 as well as bit
// 63, showing that a valid bit does not excuse another.
INSTANTIATE_TEST_SUITE_P(
    Vault, Commands,
    ::testing::Values(CommandCase{"StoreTwice", 1, 0, 1, 24, 0, EFI_ALREADY_STARTED, 24},
                      CommandCase{"StoreAnother", 1, 1, 1, 8, 0, EFI_SUCCESS, 8},
                      CommandCase{"StoreNoBuffer", 1, 1, 0, 8, 0, EFI_INVALID_PARAMETER, 8},
                      CommandCase{"StoreNoLength", 1, 1, 1, 0, 0, EFI_INVALID_PARAMETER, 0},
                      CommandCase{"StorePastItsBuffer", 1, 1, 1, 33, 0, EFI_ACCESS_DENIED, 33},
                      CommandCase{"StoreFromNowhere", 1, 1, 3, 8, 0, EFI_ACCESS_DENIED, 8},
                      CommandCase{"RestoreIntoABuffer", 3, 0, 2, 32, 0, EFI_SUCCESS, 24},
                      CommandCase{"RestoreIntoExactRoom", 3, 0, 2, 24, 0, EFI_SUCCESS, 24},
                      CommandCase{"RestoreIntoTooLittle", 3, 0, 2, 23, 0, EFI_BUFFER_TOO_SMALL, 24},
                      CommandCase{"RestoreUnknown", 3, 1, 2, 32, 0, EFI_NOT_FOUND, 32},
                      // In place needs attribute bit 0, which EntryA does not have yet.
                      CommandCase{"RestoreInPlaceUnmarked", 3, 0, 0, 0, 0, EFI_ACCESS_DENIED, 0},
                      CommandCase{"AttributesUnknown", 4, 1, 0, 1, 0, EFI_NOT_FOUND, 0},
                      CommandCase{"AttributesBitOne", 4, 0, 0, 2, 0, EFI_INVALID_PARAMETER, 0},
                      CommandCase{"AttributesHighBit", 4, 0, 0, 0x8000000000000001ULL, 0, EFI_INVALID_PARAMETER, 0},
                      CommandCase{"AttributesSet", 4, 0, 0, 1, 0, EFI_SUCCESS, 0},
                      CommandCase{"AttributesCleared", 4, 0, 0, 0, 0, EFI_SUCCESS, 0},
                      CommandCase{"StoreWithWrongDataLength", 1, 1, 1, 8, 40, EFI_INVALID_PARAMETER, 8},
                      CommandCase{"AttributesWithWrongDataLength", 4, 0, 0, 1, 48, EFI_INVALID_PARAMETER, 0},
                      CommandCase{"RestoreWithWrongDataLength", 3, 0, 2, 32, 64, EFI_INVALID_PARAMETER, 32},
                      CommandCase{"UnknownCommand", 2, 0, 1, 8, 48, EFI_UNSUPPORTED, 8}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.name); });

TEST_F(VaultTest, RestoreInPlacePutsTheBytesBackWhereTheyCameFrom) {
  Bytes store = VaultBuffer(1, EntryA, Address(source), 32);
  ASSERT_EQ(Send(store), EFI_SUCCESS);
  Bytes mark = VaultBuffer(4, EntryA, 1, 0);
  ASSERT_EQ(Send(mark), EFI_SUCCESS);
  EXPECT_EQ(comm.Entry(EntryA)->attributes, 1u);
  // Wipes the source, so the bytes checked below can come only from the vault's copy.
  std::memset(source, 0, 32);
  // Buffer 0 selects the in-place path, where the given Length of 0 is not treated as room; the
  // answer still reports 32 bytes.
  Bytes restore = VaultBuffer(3, EntryA, 0, 0);
  EXPECT_EQ(Send(restore), EFI_SUCCESS);
  EXPECT_EQ(Get64(restore, 64), 32u);
  for (int i = 0; i < 32; i++) ASSERT_EQ(source[i], 0x10 + i) << "byte " << i;
  EXPECT_EQ(target[0], 0xEE);
}

// The entry keeps its address after the memory is freed. The vault checks that address again when
// it restores, so the copy must not be written there.
TEST_F(VaultTest, RestoreInPlaceIntoFreedMemoryIsRefused) {
  uint8_t *gone = static_cast<uint8_t *>(sim.TestAllocatePool(16));
  std::memset(gone, 0x42, 16);
  Bytes store = VaultBuffer(1, EntryA, Address(gone), 16);
  ASSERT_EQ(Send(store), EFI_SUCCESS);
  // Without the attribute the restore would be denied for that reason, and the test would prove
  // nothing about freed memory.
  Bytes mark = VaultBuffer(4, EntryA, 1, 0);
  ASSERT_EQ(Send(mark), EFI_SUCCESS);
  sim.BootServices()->FreePool(gone);
  Bytes restore = VaultBuffer(3, EntryA, 0, 0);
  EXPECT_EQ(Send(restore), EFI_ACCESS_DENIED);
}

TEST_F(VaultTest, SmramIsReachable) {
  // SMM has to be installed before the store: the vault finds SMRAM buffers through the Base2
  // protocol in the boot database.
  sim::SmmModel &smm = sim::InstallSmm(sim);
  VOID *smram = nullptr;
  ASSERT_EQ(smm.SystemTable()->SmmAllocatePool(EfiRuntimeServicesData, 24, &smram), EFI_SUCCESS);
  std::memset(smram, 0x5A, 24);
  Bytes store = VaultBuffer(1, EntryA, Address(smram), 24);
  EXPECT_EQ(Send(store), EFI_SUCCESS);
  EXPECT_EQ(comm.Entry(EntryA)->bytes, Bytes(24, 0x5A));
  smm.SystemTable()->SmmFreePool(smram);
}

TEST_F(VaultTest, ASilentVaultWritesNothingBack) {
  comm.vaultAnswers = false;
  Bytes store = VaultBuffer(1, EntryA, Address(source), 32);
  EXPECT_EQ(Send(store), AllOnes);
  // With an answering vault the entry would exist and Length would come back as 32; here the 7
  // must survive.
  Bytes restore = VaultBuffer(3, EntryA, Address(target), 7);
  EXPECT_EQ(Send(restore), AllOnes);
  EXPECT_EQ(Get64(restore, 64), 7u);
  EXPECT_TRUE(comm.entries.empty());
  ASSERT_EQ(comm.calls.size(), 2u);
  for (const sim::CommunicateRecord &r : comm.calls) {
    EXPECT_TRUE(r.delivered);
    EXPECT_EQ(r.sent, r.answered);
  }
  EXPECT_EQ(comm.SentMessages().size(), 2u);
}

TEST_F(VaultTest, CommandFaultPlansAnswerTheirStatus) {
  for (const char *plan : {"SmmVault.Store", "SmmVault.Restore", "SmmVault.SetAttributes"}) {
    // All three plans are armed at once; each is spent by the first command of its own kind, so
    // the order of the sends below does not mix them up.
    sim.FailService(plan, sim::FaultPlan::Once(1, EFI_OUT_OF_RESOURCES));
  }
  Bytes store = VaultBuffer(1, EntryA, Address(source), 32);
  EXPECT_EQ(Send(store), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(comm.entries.empty());
  // The plan fired once, so the same store now succeeds, which also shows that the failed one left
  // no entry behind to collide with.
  Bytes again = VaultBuffer(1, EntryA, Address(source), 32);
  EXPECT_EQ(Send(again), EFI_SUCCESS);
  Bytes mark = VaultBuffer(4, EntryA, 1, 0);
  EXPECT_EQ(Send(mark), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(comm.Entry(EntryA)->attributes, 0u);
  Bytes restore = VaultBuffer(3, EntryA, Address(target), 32);
  EXPECT_EQ(Send(restore), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(target[0], 0xEE);
}

TEST_F(VaultTest, MessagesReadBackAtTheirOffsets) {
  Bytes store = VaultBuffer(1, EntryA, Address(source), 32);
  Send(store);
  Bytes mark = VaultBuffer(4, EntryA, 1, 0);
  Send(mark);
  std::vector<sim::VaultMessage> sent = comm.SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sim::SameGuid(sent[0].headerGuid, sim::SmmVaultHandlerGuid));
  EXPECT_EQ(sent[0].messageLength, 48u);
  EXPECT_EQ(sent[0].command, 1u);
  EXPECT_EQ(sent[0].dataLength, 48u);
  EXPECT_EQ(sent[0].returnStatus, AllOnes);
  EXPECT_TRUE(sim::SameGuid(sent[0].guid, EntryA));
  EXPECT_EQ(sent[0].buffer, Address(source));
  EXPECT_EQ(sent[0].length, 32u);
  EXPECT_EQ(sent[1].messageLength, 40u);
  EXPECT_EQ(sent[1].command, 4u);
  EXPECT_EQ(sent[1].buffer, 1u);  // the attributes
  EXPECT_EQ(comm.calls[1].sent.size(), 64u);
  EXPECT_EQ(comm.AnsweredMessages()[1].returnStatus, EFI_SUCCESS);
}

// --- Lock-time signals -----------------------------------------------------------------------

unsigned g_smmSignals = 0;
// Counts in a global because an SMM notify function receives no context pointer. The lock-time
// protocols carry no interface, so each call must pass null.
EFI_STATUS EFIAPI CountSmmSignal(const EFI_GUID *, VOID *Interface, EFI_HANDLE) {
  EXPECT_EQ(Interface, nullptr);
  g_smmSignals++;
  return EFI_SUCCESS;
}
unsigned g_dxeSignals = 0;
VOID EFIAPI CountDxeSignal(EFI_EVENT, VOID *) { g_dxeSignals++; }

// Registers a watcher for each of the four signals first, then installs the signals and checks the
// counts along the way.
TEST(LockSignals, EachInstallSignalsItsWatchersOnce) {
  sim::Simulator sim;
  sim::SmmModel &smm = sim::InstallSmm(sim);
  g_dxeSignals = 0;
  g_smmSignals = 0;
  EFI_BOOT_SERVICES *bs = sim.BootServices();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountDxeSignal, nullptr, &event), EFI_SUCCESS);
  VOID *key = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, event, &key), EFI_SUCCESS);
  const EFI_GUID smmProtocols[] = {EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID,
                                   SMM_LEGACY_BOOT_PROTOCOL_GUID};
  VOID *smmKeys[3] = {};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(smm.SystemTable()->SmmRegisterProtocolNotify(&smmProtocols[i], CountSmmSignal, &smmKeys[i]), EFI_SUCCESS);
  }

  sim::InstallDxeSmmReadyToLock(sim);
  EXPECT_EQ(g_dxeSignals, 1u);
  // Starts as a non-null value, so the null found below proves that LocateProtocol wrote it.
  VOID *found = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(bs->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, nullptr);
  sim::InstallDxeSmmReadyToLock(sim);
  EXPECT_EQ(g_dxeSignals, 2u);

  sim::InstallSmmReadyToLock(smm);
  sim::EndSmmBootTime(smm, sim::SmmBootTimeEnd::ExitBootServices);
  sim::EndSmmBootTime(smm, sim::SmmBootTimeEnd::LegacyBoot);
  EXPECT_EQ(g_smmSignals, 3u);
  std::vector<sim::SmmNotifyInfo> notifies = smm.Notifies();
  ASSERT_EQ(notifies.size(), 3u);
  // A total of 3 could also come from one watcher running three times; the count per registration
  // rules that out.
  for (const sim::SmmNotifyInfo &n : notifies) EXPECT_EQ(n.calls, 1u);
  // The SMM ones live in the SMM database only.
  EXPECT_TRUE(sim.HandlesWith(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID).empty());
  EXPECT_EQ(smm.HandlesWith(SMM_LEGACY_BOOT_PROTOCOL_GUID).size(), 1u);
  bs->CloseEvent(event);
}

}  // namespace
