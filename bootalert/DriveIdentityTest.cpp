// A hard disk's identity from NVMe Identify Controller data or from ATA
// IDENTIFY DEVICE data through DiskInfo, and the two text helpers it uses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "bootalert/DriveIdentity.h"
#include "sim/Platform.h"
#include "sim/Testing.h"

namespace {

using sim::Bytes;
namespace path = sim::path;

// Identify data with the serial and model fields exactly as given (no padding
// added), the rest of the fields zero. The standard layouts: NVMe Identify
// Controller serial at bytes 4..23, model at 24..63; ATA IDENTIFY DEVICE
// serial in words 10..19 (bytes 20..39), model in words 27..46 (bytes
// 54..93), two characters per word with the first in the high byte.
Bytes NvmeData(const std::string &model, const std::string &serial) {
  // Neither field is checked for size: the serial may have at most 20 characters and the model at
  // most 40, or they would spill into the bytes that follow.
  Bytes data(4096, 0);
  // Copying by size() rather than up to a terminator lets a test place zero bytes inside a field.
  std::memcpy(&data[4], serial.data(), serial.size());
  std::memcpy(&data[24], model.data(), model.size());
  return data;
}
// Writes the text in reading order first and swaps it afterwards, so callers pass plain strings.
// The serial "SN1 " ends up stored as "NS 1".
Bytes AtaData(const std::string &model, const std::string &serial) {
  Bytes data(512, 0);
  std::memcpy(&data[20], serial.data(), serial.size());
  std::memcpy(&data[54], model.data(), model.size());
  // One pass covers both fields and the zero bytes between them. It starts on an even offset, as
  // the fields do, and its last swap is of bytes 92 and 93, the end of the model.
  for (size_t i = 20; i < 94; i += 2) std::swap(data[i], data[i + 1]);
  return data;
}
// The text must not be longer than width, because the unsigned subtraction would wrap and ask for
// a huge string.
std::string Padded(const std::string &text, size_t width) { return text + std::string(width - text.size(), ' '); }

// The identity read from a platform of one NVMe disk whose Identify data
// holds these fields; a failed read fails the test.
std::string IdentityOfNvmeDisk(const std::string &model, const std::string &serial) {
  sim::Simulator local;
  sim::AttachServiceTables(local);
  sim::NvmeDiskLayout layout;
  layout.identifyData = NvmeData(model, serial);
  EFI_HANDLE volume = sim::AddNvmeDisk(local, layout).volume;
  CHAR8 buffer[DriveIdentitySize];
  EXPECT_EQ(ReadDriveIdentity(volume, buffer, sizeof(buffer)), EFI_SUCCESS);
  return std::string(buffer);
}

// Builds a platform and answers the volume handle to read the identity of.
using Platform = std::function<EFI_HANDLE(sim::Simulator &)>;

// The defaults describe a controller with the single namespace 1 that accepts the first command;
// an empty namespaces list makes the namespace lookup fail.
Platform Nvme(Bytes identify, bool refuseFirst = false, std::vector<uint32_t> namespaces = {1}) {
  // Captures by value, because the test cases are built long before a simulator exists and the
  // arguments are gone when the function finally runs.
  return [=](sim::Simulator &s) {
    sim::NvmeDiskLayout layout;
    layout.identifyData = identify;
    layout.refuseFirstNamespaceId = refuseFirst;
    layout.namespaceIds = namespaces;
    return sim::AddNvmeDisk(s, layout).volume;
  };
}
// A failing identifyStatus still leaves DiskInfo on the path, so the error under test comes from
// the Identify call and not from the protocol lookup.
Platform Sata(Bytes identify, EFI_STATUS identifyStatus = EFI_SUCCESS) {
  return [=](sim::Simulator &s) {
    sim::SataDiskLayout layout;
    layout.identifyData = identify;
    layout.identifyStatus = identifyStatus;
    return sim::AddSataDisk(s, layout).volume;
  };
}

// One disk to build and the exact result expected from it. For a failing case text is empty, as an
// unreadable drive must leave an empty string.
struct IdentityCase {
  const char *name;
  Platform platform;
  EFI_STATUS status;
  std::string text;
};

// GoogleTest picks this up by argument type, so a failing case is reported by its name instead of
// a dump of the struct's bytes.
void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.name; }

class Identity : public sim::SimulatorTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, IsModelUnderscoreSerial) {
  const IdentityCase &c = GetParam();
  // ReadDriveIdentity takes no service table as an argument and works through the global boot
  // services, so the tables are attached before it runs.
  sim::AttachServiceTables(sim);
  EFI_HANDLE volume = c.platform(sim);
  CHAR8 buffer[DriveIdentitySize];
  std::memset(buffer, 'J', sizeof(buffer));  // an earlier text is not left behind
  EXPECT_EQ(ReadDriveIdentity(volume, buffer, sizeof(buffer)), c.status);
  // Reading the buffer as a C string also checks the terminator: without one, the J bytes would
  // show up in the text.
  EXPECT_EQ(std::string(buffer), c.text);
}

// The NVMe cases come first, then the same kinds of field through the ATA route, then the
// failures. Full-width fields give 40 + 1 + 20 = 61 characters, which with the terminator fit the
// 64-byte buffer. An empty model or serial keeps the underscore, so the two halves stay
// distinguishable. Strings with an embedded zero are given an explicit length, since the literal
// alone would stop at the zero.
INSTANTIATE_TEST_SUITE_P(Disks, Identity,
                         ::
                             testing::Values(IdentityCase{"NVMe model and serial trimmed",
                                                          Nvme(NvmeData(Padded("MODEL-X", 40), Padded("  S123  ", 20))),
                                                          EFI_SUCCESS, "MODEL-X_S123"},
                                             IdentityCase{"NVMe fields used in stored order",
                                                          Nvme(NvmeData(Padded("Samsung SSD 980 PRO 1TB", 40),
                                                                        "S5GXNF0R123456A     ")),
                                                          EFI_SUCCESS, "Samsung SSD 980 PRO 1TB_S5GXNF0R123456A"},
                                             IdentityCase{"NVMe full-width fields",
                                                          Nvme(NvmeData(std::string(40, 'M'), std::string(20, 'S'))),
                                                          EFI_SUCCESS,
                                                          std::string(40, 'M') + "_" + std::string(20, 'S')},
                                             IdentityCase{"NVMe first namespace refused, namespace 0 accepted",
                                                          Nvme(NvmeData("REFUSER", "R1"), true), EFI_SUCCESS,
                                                          "REFUSER_R1"},
                                             IdentityCase{"NVMe all-space model",
                                                          Nvme(NvmeData(std::string(40, ' '), Padded("SER", 20))),
                                                          EFI_SUCCESS, "_SER"},
                                             IdentityCase{"NVMe all-zero serial",
                                                          Nvme(NvmeData(Padded("MODEL", 40), "")), EFI_SUCCESS,
                                                          "MODEL_"},
                                             IdentityCase{"NVMe zero byte ends the field",
                                                          Nvme(NvmeData(std::string("AB\0CD", 5), std::string("S\0T",
                                                                                                              3))),
                                                          EFI_SUCCESS, "AB_S"},
                                             IdentityCase{"NVMe without namespaces and without DiskInfo",
                                                          Nvme(NvmeData("X", "Y"), false, {}), EFI_NOT_FOUND, ""},
                                             IdentityCase{"SATA byte-swapped, leading and trailing spaces",
                                                          Sata(AtaData(
                                                              Padded("  ACME DRIVE 1", 40), Padded("   SN-4711", 20))),
                                                          EFI_SUCCESS, "ACME DRIVE 1_SN-4711"},
                                             IdentityCase{"SATA odd-length fields",
                                                          Sata(AtaData(Padded("ABC", 40), Padded("12345", 20))),
                                                          EFI_SUCCESS, "ABC_12345"},
                                             IdentityCase{"SATA all-space model",
                                                          Sata(AtaData(std::string(40, ' '), Padded("SN1", 20))),
                                                          EFI_SUCCESS, "_SN1"},
                                             IdentityCase{"SATA all-zero serial",
                                                          Sata(AtaData(Padded("ATA MODEL", 40), "")), EFI_SUCCESS,
                                                          "ATA MODEL_"},
                                             IdentityCase{"SATA tabs are kept",
                                                          Sata(AtaData(Padded(" \tTAB\t ", 40), "S")), EFI_SUCCESS,
                                                          "\tTAB\t_S"},
                                             IdentityCase{"DiskInfo Identify fails",
                                                          Sata(AtaData("M", "S"), EFI_DEVICE_ERROR),
                                                          EFI_DEVICE_ERROR, ""},
                                             IdentityCase{"USB stick: DiskInfo refuses Identify",
                                                          [](sim::Simulator &s) {
                                                            sim::UsbStickLayout layout;
                                                            // Puts DiskInfo on the path so that the lookup
                                                            // succeeds and the refusal comes from Identify
                                                            // itself. The next case, without it, ends earlier
                                                            // with EFI_NOT_FOUND.
                                                            layout.diskInfo = true;
                                                            return sim::AddUsbStick(s, layout).volume;
                                                          },
                                                          EFI_UNSUPPORTED, ""},
                                             IdentityCase{
                                                 "neither NVMe nor DiskInfo on the path",
                                                 [](sim::Simulator &s) { return sim::AddUsbStick(s, {}).volume; },
                                                 EFI_NOT_FOUND, ""}));

// These tests look beyond the resulting text at the commands the simulated controller recorded.
class NvmeIdentity : public sim::SimulatorTest {};

TEST_F(NvmeIdentity, SendsOneIdentifyControllerToTheFirstNamespace) {
  sim::AttachServiceTables(sim);
  sim::NvmeDiskLayout layout;
  // Starting at 5 tells the first reported namespace apart from a fixed 1, and the second entry
  // would reveal a walk through further namespaces.
  layout.namespaceIds = {5, 7};
  sim::Disk disk = sim::AddNvmeDisk(sim, layout);
  CHAR8 buffer[DriveIdentitySize];
  ASSERT_EQ(ReadDriveIdentity(disk.volume, buffer, sizeof(buffer)), EFI_SUCCESS);
  EXPECT_STREQ(buffer, "SIM NVME DISK_SIMNVME0001");
  // One call is enough, because the search stops at the first namespace.
  EXPECT_EQ(disk.nvme->getNextNamespaceCalls, 1u);
  // An assertion rather than an expectation, as the record at index 0 is read next.
  ASSERT_EQ(disk.nvme->commands.size(), 1u);
  const sim::NvmeCommandRecord &r = disk.nvme->commands[0];
  // The namespace is passed twice, as the PassThru argument and inside the command, and both have
  // to agree.
  EXPECT_EQ(r.namespaceArgument, 5u);
  EXPECT_EQ(r.nsid, 5u);
  // The expected values are written as literals, so a wrong constant in the headers would fail
  // here instead of matching itself.
  EXPECT_EQ(r.opcode, 0x06);
  EXPECT_EQ(r.fused, 0);
  EXPECT_EQ(r.flags, 0x04);
  EXPECT_EQ(r.cdw10, 1u);
  // The OR is zero only if each of these dwords is zero, which shows that the command was cleared
  // before it was filled in.
  EXPECT_EQ(r.cdw2 | r.cdw3 | r.cdw11 | r.cdw12 | r.cdw13 | r.cdw14 | r.cdw15, 0u);
  EXPECT_EQ(r.timeout, 5000000u);
  EXPECT_TRUE(r.transferBuffer);
  EXPECT_EQ(r.transferLength, 4096u);
  EXPECT_FALSE(r.metadataBuffer);
  EXPECT_EQ(r.metadataLength, 0u);
  EXPECT_EQ(r.queueType, 0);
  EXPECT_TRUE(r.completion);
  // No event means a blocking request, so the data is complete when the call returns.
  EXPECT_FALSE(r.event);
  // A successful NVMe read has to return before the DiskInfo route begins.
  EXPECT_EQ(sim.CountCalls("DiskInfo.Identify"), 0u);
}

// Checks both the order and the limit of the attempts: the real namespace first, then 0, and
// nothing after that succeeds.
TEST_F(NvmeIdentity, RetriesOnceWithNamespaceZero) {
  sim::AttachServiceTables(sim);
  sim::NvmeDiskLayout layout;
  layout.refuseFirstNamespaceId = true;
  sim::Disk disk = sim::AddNvmeDisk(sim, layout);
  CHAR8 buffer[DriveIdentitySize];
  ASSERT_EQ(ReadDriveIdentity(disk.volume, buffer, sizeof(buffer)), EFI_SUCCESS);
  ASSERT_EQ(disk.nvme->commands.size(), 2u);
  EXPECT_EQ(disk.nvme->commands[0].nsid, 1u);
  EXPECT_EQ(disk.nvme->commands[0].status, EFI_DEVICE_ERROR);
  EXPECT_EQ(disk.nvme->commands[1].nsid, 0u);
  // The retry must change the PassThru argument along with the command's own field.
  EXPECT_EQ(disk.nvme->commands[1].namespaceArgument, 0u);
  EXPECT_EQ(disk.nvme->commands[1].cdw10, 1u);
  EXPECT_EQ(disk.nvme->commands[1].status, EFI_SUCCESS);
}

// Both NVMe attempts fail, yet the overall result is success, because the status of the second
// route replaces the first one's.
TEST_F(NvmeIdentity, ControllerRefusingEveryIdentifyFallsBackToDiskInfo) {
  sim::AttachServiceTables(sim);
  sim::Disk disk = sim::AddNvmeDisk(sim, {});
  // Set after the disk is built, and applied to each Identify, so the retry with namespace 0 fails
  // too.
  disk.nvme->identifyStatus = EFI_DEVICE_ERROR;
  // A DiskInfo on the namespace, as some NVMe drivers install.
  sim::DiskInfoModel &info = sim::NewDiskInfo(sim, sim::DiskInfoNvmeInterface);
  // A text unlike the controller's own proves which route supplied the identity.
  info.identify = sim::AtaIdentifyData("FROM DISKINFO", "D1");
  // Installed on the disk handle while the volume handle is passed in, so it is found only by
  // searching along the device path.
  sim.InstallProtocol(disk.disk, EFI_DISK_INFO_PROTOCOL_GUID, info.Protocol());
  CHAR8 buffer[DriveIdentitySize];
  EXPECT_EQ(ReadDriveIdentity(disk.volume, buffer, sizeof(buffer)), EFI_SUCCESS);
  EXPECT_STREQ(buffer, "FROM DISKINFO_D1");
  EXPECT_EQ(disk.nvme->commands.size(), 2u);  // first namespace, then 0
  // The size is an input as well as an output of Identify, and must announce the whole 512-byte
  // buffer.
  EXPECT_EQ(info.lastSizeGiven, 512u);
}

using AtaIdentity = sim::SimulatorTest;

// A device that transfers fewer Identify bytes than asked leaves the fields
// it did not reach empty, never the pool's earlier contents: only the bytes
// read are cleared, and all of them are.
TEST_F(AtaIdentity, ShortIdentifyDataLeavesTheFieldsItDidNotReachEmpty) {
  struct Case {
    const char *name;
    size_t transferred;
    const char *text;
  };
  const Case cases[] = {{"up to the serial's end", 40, "_SN-7"},
                        {"into the model", 58, "MODE_SN-7"},
                        {"nothing of either field", 20, "_"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator local;
    sim::AttachServiceTables(local);
    sim::SataDiskLayout layout;
    layout.identifyData = AtaData(Padded("MODEL", 40), Padded("SN-7", 20));
    layout.identifyTransferred = c.transferred;
    EFI_HANDLE volume = sim::AddSataDisk(local, layout).volume;
    CHAR8 buffer[DriveIdentitySize];
    EXPECT_EQ(ReadDriveIdentity(volume, buffer, sizeof(buffer)), EFI_SUCCESS);
    EXPECT_STREQ(buffer, c.text);
  }
}

// A buffer too small for the whole text takes the model, "_" and the serial
// each only when it fits whole, as the bounded copy and appends do.
TEST_F(AtaIdentity, SmallBufferTakesOnlyWholePieces) {
  struct Case {
    size_t size;
    const char *text;
  };
  // "ACME_SN1": model 4, "_", serial 3.
  const Case cases[] = {{9, "ACME_SN1"}, {8, "ACME_"}, {6, "ACME_"}, {5, "ACME"}, {4, "_"}, {1, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    sim::Simulator local;
    sim::AttachServiceTables(local);
    sim::SataDiskLayout layout;
    layout.identifyData = AtaData(Padded("ACME", 40), Padded("SN1", 20));
    EFI_HANDLE volume = sim::AddSataDisk(local, layout).volume;
    CHAR8 buffer[DriveIdentitySize];
    std::memset(buffer, 'J', sizeof(buffer));
    EXPECT_EQ(ReadDriveIdentity(volume, buffer, c.size), EFI_SUCCESS);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(buffer[c.size], 'J') << "nothing written past the size given";
  }
}

// The ATA branch's one pool buffer (the Identify data) failing: an empty
// text, the error, and nothing left allocated (the fixture checks). The
// identity itself needs no pool: every later allocation failing changes
// nothing.
TEST_F(AtaIdentity, PoolExhaustionLeavesTheTextEmpty) {
  sim::AttachServiceTables(sim);
  sim::Disk disk = sim::AddSataDisk(sim, {});
  {
    sim.FailService(sim::AllocationFault, sim::FaultPlan::Once(1));
    CHAR8 buffer[DriveIdentitySize] = "stale";
    EXPECT_EQ(ReadDriveIdentity(disk.volume, buffer, sizeof(buffer)), EFI_OUT_OF_RESOURCES);
    EXPECT_STREQ(buffer, "");
    sim.ClearFaults();
  }
  {
    sim.FailService(sim::AllocationFault, sim::FaultPlan::From(2));
    CHAR8 buffer[DriveIdentitySize] = "stale";
    EXPECT_EQ(ReadDriveIdentity(disk.volume, buffer, sizeof(buffer)), EFI_SUCCESS);
    EXPECT_STREQ(buffer, "SIM SATA DISK_SIMSATA0001");
    sim.ClearFaults();
  }
  CHAR8 buffer[DriveIdentitySize];
  EXPECT_EQ(ReadDriveIdentity(disk.volume, buffer, sizeof(buffer)), EFI_SUCCESS);
  EXPECT_STREQ(buffer, "SIM SATA DISK_SIMSATA0001");
  EXPECT_EQ(disk.diskInfo->lastSizeGiven, 512u);
}

// Fields read eight bytes at a time: a zero byte at every place of the
// 40-byte model and the 20-byte serial, after text that ends in spaces, and
// padding of every length. Against the plain trimmed text.
TEST_F(NvmeIdentity, EveryPlaceOfTheFieldsEnd) {
  auto trimmed = [](const std::string &field) {
    std::string text = field.substr(0, field.find('\0'));
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
  };
  for (size_t place = 0; place <= 40; place++) {
    SCOPED_TRACE(place);
    std::string model = " MODEL NAME IN THE FIELD  WITH SPACES   ";  // 40
    std::string serial = "  SERIAL 12345      ";                     // 20
    if (place < 40) model[place] = '\0';
    if (place < 20) serial[place] = '\0';
    std::string paddedSerial = Padded(serial.substr(0, std::min<size_t>(place, 20)), 20);
    for (const std::string &s : {serial, paddedSerial}) {
      EXPECT_EQ(IdentityOfNvmeDisk(model, s), trimmed(model) + "_" + trimmed(s));
    }
  }
  // Texts of every length in their padding, a space inside and before them.
  for (size_t length = 0; length <= 40; length++) {
    SCOPED_TRACE(length);
    const std::string text = std::string(" MODEL NAME IN THE FIELD WITH SPACES ABCD").substr(0, length);
    const std::string model = Padded(text, 40);
    const std::string serial = Padded(std::string(" SERIAL 123456789012").substr(0, std::min<size_t>(length, 20)), 20);
    EXPECT_EQ(IdentityOfNvmeDisk(model, serial), trimmed(model) + "_" + trimmed(serial));
  }
}

// --- Text helpers ----------------------------------------------------------------

TEST(SwapBytePairs, SwapsWholePairsWithinLength) {
  struct SwapCase {
    UINT16 length;
    Bytes expected;  // the first 6 bytes of 1..6 after the call
  };
  // Lengths 0 and 1 hold no whole pair and change nothing. Length 3 swaps the first pair and
  // leaves the third byte alone, as it has no partner.
  const SwapCase cases[] = {{0, {1, 2, 3, 4, 5, 6}}, {1, {1, 2, 3, 4, 5, 6}}, {2, {2, 1, 3, 4, 5, 6}},
                            {3, {2, 1, 3, 4, 5, 6}}, {4, {2, 1, 4, 3, 5, 6}}, {6, {2, 1, 4, 3, 6, 5}}};
  for (const SwapCase &c : cases) {
    // Sized to the length under test, so that a memory checker can notice an access past the end.
    // Length 0 still gets one byte to give a real address.
    std::unique_ptr<UINT8[]> data(new UINT8[c.length == 0 ? 1 : c.length]);
    Bytes all = {1, 2, 3, 4, 5, 6};
    std::memcpy(data.get(), all.data(), c.length == 0 ? 1 : c.length);
    SwapBytePairs(data.get(), c.length);
    // Only the first c.length bytes exist in the buffer, so the comparison is cut to that many on
    // both sides.
    Bytes got(data.get(), data.get() + c.length);
    EXPECT_EQ(got, Bytes(c.expected.begin(), c.expected.begin() + c.length)) << "length " << c.length;
  }
}

// Covers the edges of the in-place trim: nothing to do, nothing left over, and spaces inside the
// text that have to survive.
TEST(TrimSpaces, RemovesOnlyLeadingAndTrailingSpaces) {
  struct TrimCase {
    std::string text, trimmed;
  };
  // Texts of spaces alone become empty in the leading pass and never reach the trailing one. Tabs
  // and line breaks stop the trimming: " \ta \t " loses its outer spaces but keeps the space
  // before the last tab. The last entry moves one character down by 20 places.
  const TrimCase cases[] = {{"", ""},
                            {" ", ""},
                            {"     ", ""},
                            {"a", "a"},
                            {" a", "a"},
                            {"a ", "a"},
                            {"  a b  ", "a b"},
                            {"a  b", "a  b"},
                            {"\ta\t", "\ta\t"},
                            {" \ta \t ", "\ta \t"},
                            {"\n x \r", "\n x \r"},
                            {std::string(20, ' ') + "Z", "Z"}};
  for (const TrimCase &c : cases) {
    // Exactly the text and its terminator, so a read before or after shows.
    std::unique_ptr<CHAR8[]> text(new CHAR8[c.text.size() + 1]);
    // The extra byte brings the terminator along, which TrimSpaces needs to find the end.
    std::memcpy(text.get(), c.text.c_str(), c.text.size() + 1);
    TrimSpaces(text.get());
    EXPECT_EQ(std::string(text.get()), c.trimmed) << "\"" << c.text << "\"";
  }
}

}  // namespace
