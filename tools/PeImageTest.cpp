// The built driver images against the firmware's requirements, and corrupted
// copies of one, to show that each check can fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "tools/PeImage.h"

namespace {

// Stores the low byte first, as the image format does: 0x14C becomes 4C 01. Neither this nor Put32
// grows the vector, so the offset must already lie inside the image.
void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

std::string Problems(const pe::Report &r) {
  std::string text;
  for (const std::string &p : r.problems) text += "\n  " + p;
  return text;
}

// The pointer leads into the report's own section list and is good only while that report lives
// unchanged. It is null when no section has the name.
const pe::Section *SectionNamed(const pe::Report &r, const std::string &name) {
  for (const pe::Section &s : r.sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

struct ImageCase {
  const char *path;
  // The alert driver's chains hold tables of function and name pointers;
  // the channel driver fills its one table at run time, with code that
  // addresses relative to itself, so it needs no relocation at all.
  bool holdsAbsoluteAddresses;
};
void PrintTo(const ImageCase &c, std::ostream *out) { *out << c.path; }

class BuiltImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(BuiltImage, MeetsTheFirmwaresRequirements) {
  std::vector<uint8_t> image = pe::ReadFile(GetParam().path);
  ASSERT_FALSE(image.empty()) << "cannot read " << GetParam().path;
  pe::Report r = pe::Check(image);
  EXPECT_TRUE(r.problems.empty()) << Problems(r);
  EXPECT_EQ(r.machine, 0x8664);
  EXPECT_EQ(r.magic, 0x20B);
  EXPECT_EQ(r.subsystem, 11);
  // Where the image holds addresses, the relocation check above had them to match.
  EXPECT_EQ(!r.absoluteAddresses.empty(), GetParam().holdsAbsoluteAddresses);
  EXPECT_GE(r.relocated.size(), r.absoluteAddresses.size());
}

#ifdef BDA_LLVM_READOBJ
// Our reader and llvm-readobj agree on the header fields that matter.
TEST_P(BuiltImage, ReaderAgreesWithLlvmReadobj) {
  pe::Report r = pe::Check(pe::ReadFile(GetParam().path));
  std::string command = std::string(BDA_LLVM_READOBJ) + " --file-headers " + GetParam().path;
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char line[512];
  while (fgets(line, sizeof(line), pipe.get())) output += line;
  auto field = [&](const std::string &name) -> std::string {
    size_t at = output.find("  " + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return output.substr(at, output.find('\n', at) - at);
  };
  char expected[64];
  std::snprintf(expected, sizeof(expected), "0x%X", r.entryPoint);
  EXPECT_EQ(field("AddressOfEntryPoint"), expected);
  std::snprintf(expected, sizeof(expected), "0x%llX", static_cast<unsigned long long>(r.imageBase));
  EXPECT_EQ(field("ImageBase"), expected);
  EXPECT_EQ(field("Subsystem"), "IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)");
  EXPECT_EQ(field("Magic"), "0x20B");
  EXPECT_NE(field("Machine").find("(0x8664)"), std::string::npos);
}
#endif

INSTANTIATE_TEST_SUITE_P(Images, BuiltImage,
                         ::testing::Values(ImageCase{BDA_IMAGE_DEFAULT, true}, ImageCase{BDA_IMAGE_Q35, true},
                                           ImageCase{BDA_CHANNEL_IMAGE_DEFAULT, false},
                                           ImageCase{BDA_CHANNEL_IMAGE_Q35, false}));

// One way to spoil a good image. The function gets the bytes to change, the header offsets, and
// the report made before the change, from which it can look up sections.
struct Corruption {
  const char *name;
  std::function<void(std::vector<uint8_t> &, const pe::Layout &, const pe::Report &)> apply;
  const char *problem;  // a part of the problem the check must report
};

class CorruptedImage : public ::testing::TestWithParam<Corruption> {};

TEST_P(CorruptedImage, IsRejected) {
  // Each case reads its own copy into memory, so corruptions do not add up and the file on disk
  // stays as built.
  std::vector<uint8_t> image = pe::ReadFile(BDA_IMAGE_DEFAULT);
  ASSERT_FALSE(image.empty());
  pe::Layout layout;
  ASSERT_TRUE(pe::LocateHeaders(image, &layout));
  pe::Report original = pe::Check(image);
  // The untouched image must pass first; otherwise the expected problem might have been there
  // before the corruption.
  ASSERT_TRUE(original.problems.empty()) << Problems(original);
  GetParam().apply(image, layout, original);
  pe::Report r = pe::Check(image);
  bool reported = false;
  // One matching message is enough, because a single corruption may cause further problems as
  // well.
  for (const std::string &p : r.problems) reported |= p.find(GetParam().problem) != std::string::npos;
  EXPECT_TRUE(reported) << "expected a problem with \"" << GetParam().problem << "\", got:" << Problems(r);
}

// Each directory is an RVA followed by a size, four bytes each, so index 5 starts 40 bytes into
// the table and its size is at 44.
size_t Directory(const pe::Layout &l, int index) { return l.dataDirectories + index * 8; }

INSTANTIATE_TEST_SUITE_P(
    Images, CorruptedImage,
    ::testing::Values(
        Corruption{"ApplicationSubsystem",
                   [](auto &b, const auto &l, const auto &) { Put16(b, l.optionalHeader + pe::OptionalSubsystem, 10); },
                   "subsystem 10"},
        Corruption{"RuntimeDriverSubsystem",
                   [](auto &b, const auto &l, const auto &) { Put16(b, l.optionalHeader + pe::OptionalSubsystem, 12); },
                   "subsystem 12"},
        Corruption{"Pe32Magic", [](auto &b, const auto &l, const auto &) { Put16(b, l.optionalHeader, 0x10B); },
                   "magic 0x10B"},
        Corruption{"I386Machine", [](auto &b, const auto &l, const auto &) { Put16(b, l.coffHeader, 0x14C); },
                   "machine 0x14C"},
        Corruption{"NoEntryPoint",
                   [](auto &b, const auto &l, const auto &) { Put32(b, l.optionalHeader + pe::OptionalEntryPoint, 0); },
                   "no entry point"},
        Corruption{"EntryPointInData",
                   [](auto &b, const auto &l, const auto &r) {
                     // Read-only data is a real section of the image but not an executable one, so
                     // the address is in range and only the execute test can refuse it.
                     Put32(b, l.optionalHeader + pe::OptionalEntryPoint, SectionNamed(r, ".rdata")->virtualAddress);
                   },
                   "not in an executable section"},
        Corruption{"ImportDirectory",
                   [](auto &b, const auto &l, const auto &r) {
                     // The check looks only at whether the RVA or the size is nonzero and does not
                     // parse the table, so it need not point at real import data.
                     Put32(b, Directory(l, pe::DirectoryImport), SectionNamed(r, ".rdata")->virtualAddress);
                     Put32(b, Directory(l, pe::DirectoryImport) + 4, 40);
                   },
                   "import table"},
        Corruption{"DelayImportDirectory",
                   [](auto &b, const auto &l, const auto &r) {
                     Put32(b, Directory(l, pe::DirectoryDelayImport), SectionNamed(r, ".rdata")->virtualAddress);
                     Put32(b, Directory(l, pe::DirectoryDelayImport) + 4, 32);
                   },
                   "delay-load import table"},
        Corruption{"RelocationDirectoryRemoved",
                   [](auto &b, const auto &l, const auto &) {
                     // With the size at 0 the check treats the directory as absent. The problem
                     // then appears only because the image holds absolute addresses.
                     Put32(b, Directory(l, pe::DirectoryBaseRelocation), 0);
                     Put32(b, Directory(l, pe::DirectoryBaseRelocation) + 4, 0);
                   },
                   "no base relocation directory"},
        Corruption{"RelocationEntryDropped",
                   [](auto &b, const auto &, const auto &r) {
                     // The first entry of the first block becomes padding.
                     const pe::Section *reloc = SectionNamed(r, ".reloc");
                     // The 8 bytes skipped are the block's page and size. A zero entry has type 0,
                     // which the check passes over, so the address it covered is still found by
                     // the scan but no longer has a relocation.
                     Put16(b, reloc->rawOffset + 8, 0);
                   },
                   "has no base relocation"}),
    [](const ::testing::TestParamInfo<Corruption> &info) { return std::string(info.param.name); });

}  // namespace
