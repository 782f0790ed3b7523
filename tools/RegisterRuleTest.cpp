// The register rule on the built images: every memory-mapped access of the
// register operations is one instruction of its width between two calls of
// the empty AccessBarrier, and each port operation one IN or OUT of its width.
// The same check must fail on an image of broken operations and on listings
// patched to break the rule in each way it can be broken.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/RegisterRule.h"

namespace {

// A file that can't be opened records a test failure, and the function still returns, with an
// empty string. EXPECT is used because gtest's ASSERT macros return without a value and so don't
// compile in a function that returns one.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the disassembler through the shell and returns what it prints on standard output. The
// single quotes keep an image path with spaces as one argument. After a failed popen the function
// records the failure and returns an empty string, since fread and pclose need a valid stream.
std::string Disassemble(const std::string &image) {
  std::string command = std::string(BDA_OBJDUMP) + " -d --no-show-raw-insn -M intel '" + image + "'";
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return output;
  // The chunk is not NUL-terminated, so the loop appends it by the count that fread returned. A
  // count of 0 ends the loop, at the end of the output or on a read error.
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
  // popen succeeds even when the shell can't find the program, so a missing or failing
  // disassembler shows up only here, as a nonzero status. pclose also waits for the child, so the
  // status is final.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return output;
}

// The base is a path without extension. The .map and the .efi beside it must come from the same
// link, because the map's addresses are what ties a function name to its instructions in the
// listing.
regrule::Report CheckImage(const std::string &base, const std::set<std::string> &required = regrule::CoreRoutines()) {
  return regrule::Check(regrule::ParseMap(ReadFile(base + ".map")), regrule::ParseListing(Disassemble(base + ".efi")),
                        "RegisterAccess.cpp.o", required);
}

// Puts each item on an indented line of its own, so the result can follow a failure message
// directly. An empty list gives an empty string.
std::string Join(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items) text += "\n  " + item;
  return text;
}

// The driver images hold the register operations that something calls (the
// linker drops the rest); each one kept is checked, and the barrier with it.
TEST(RegisterRule, HoldsInBothImages) {
  for (const char *image : {BDA_IMAGE_DEFAULT, BDA_IMAGE_Q35}) {
    // The empty set demands no operation by name, since the linker may have dropped some. The
    // three counts below therefore state what has to be there. Without them, the test would not
    // notice that one of these routines had vanished from an image.
    regrule::Report report = CheckImage(image, {});
    EXPECT_TRUE(report.violations.empty()) << image << ":" << Join(report.violations);
    EXPECT_TRUE(report.routinesChecked.count("AccessBarrier")) << image;
    EXPECT_TRUE(report.routinesChecked.count("PciExpressRead32")) << image;
    EXPECT_TRUE(report.routinesChecked.count("PortIn32")) << image;
  }
}

// An image that keeps every register operation of the driver's own source,
// compiled and linked like the driver.
TEST(RegisterRule, HoldsForEveryRegisterOperation) {
  // The known routines are both what the image must hold and what the check must report as done,
  // so a routine that is skipped fails the comparison even when there is no violation. An
  // operation added to the known set also needs a call in tools/registerrule/KeepAllEntry.cpp, or
  // the linker may drop it from this image.
  regrule::Report report = CheckImage(BDA_IMAGE_KEEP_ALL, regrule::KnownRoutines());
  EXPECT_TRUE(report.violations.empty()) << Join(report.violations);
  EXPECT_EQ(report.routinesChecked, regrule::KnownRoutines());
}

// Only the register operations use the seam's memory-mapped accesses, so no
// other code of the driver holds a register access (the image check then
// covers every one). Host-only code (tests, fuzz targets) may.
TEST(RegisterRule, OnlyTheRegisterOperationsUseTheSeamsMemoryAccesses) {
  namespace fs = std::filesystem;
  const fs::path root = BDA_SOURCE_DIR;
  std::vector<std::string> users;
  size_t scanned = 0;
  // Only these folders are scanned, so a new source folder has to be added here to be covered. The
  // tools folder is left out, so the broken copy in tools/registerrule, which calls HwMmio
  // functions on purpose, doesn't count as a user.
  for (const char *folder : {"bootalert", "devicepath", "driver", "firmware", "platform", "services", "text", "uefi",
                             "flash", "diag", "strings"}) {
    // A recursive_directory_iterator throws on a folder that doesn't exist, so such a folder is
    // passed over. The count of scanned files below guards against passing over too much.
    if (!fs::exists(root / folder)) continue;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root / folder)) {
      const fs::path &path = entry.path();
      std::string name = path.filename().string();
      // The path is taken relative to the root, so folder names above the source tree can't
      // trigger the filters below. A file such as text/fuzz/X.cpp contains "/fuzz/" and is left
      // out.
      std::string relative = fs::relative(path, root).string();
      if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
      // "Test." matches the end of the stem together with the dot, as in RegisterRuleTest.cpp. A
      // name such as TestPattern.cpp doesn't contain it and is still scanned.
      if (name.find("Test.") != std::string::npos || relative.find("/fuzz/") != std::string::npos ||
          relative.find("/bench/") != std::string::npos) {
        continue;
      }
      scanned++;
      // This is a plain text search, so the prefix HwMmio counts as a use even in a comment or a
      // string. The one exemption is the .cpp file; services/RegisterAccess.h is scanned like the
      // rest.
      if (relative != "services/RegisterAccess.cpp" && ReadFile(path.string()).find("HwMmio") != std::string::npos) {
        users.push_back(relative);
      }
    }
  }
  // Keeps the test from passing on nothing: with a wrong root, no file is read and the list of
  // users is empty as well. At least 21 files must have been scanned.
  EXPECT_GT(scanned, 20u);
  EXPECT_TRUE(users.empty()) << "the seam's memory-mapped accesses used outside the register operations:"
                             << Join(users);
}

// Matches by substring, so an expected text may be just the beginning or the middle of a longer
// message. An empty list of violations gives false.
bool Mentions(const std::vector<std::string> &violations, const std::string &part) {
  for (const std::string &v : violations) {
    if (v.find(part) != std::string::npos) return true;
  }
  return false;
}

// The broken copy, compiled and linked like the driver.
TEST(RegisterRule, FailsOnTheBrokenImage) {
  regrule::Report report = CheckImage(BDA_IMAGE_BROKEN);
  // The texts follow from the routines in tools/registerrule/RegisterAccess.cpp. MmioStore32 there
  // calls HwMmioWrite16 twice, hence "write of 16 bits" two times. MmioModify32 appears twice
  // because a single missing barrier leaves the load without one after it and the store without
  // one before it.
  const char *expected[] = {
      "AccessBarrier is not an empty routine: mfence ret",
      "PortOut16 must reach exactly one OUT of 16 bits; it reaches 1 port instruction(s) of 32 bits",
      "no AccessBarrier call right after the access in MmioLoad16",
      "MmioLoad32 must make read of 32 bits; it makes read of 64 bits",
      "MmioStore32 must make write of 32 bits; it makes write of 16 bits, write of 16 bits",
      "no AccessBarrier call right after the access in MmioModify32",
      "no AccessBarrier call right before the access in MmioModify32",
      "no AccessBarrier call right before the access in PciExpressRead32",
  };
  for (const char *part : expected) {
    EXPECT_TRUE(Mentions(report.violations, part)) << "missing: " << part << "\nfound:" << Join(report.violations);
  }
  // These three routines are correct in the broken copy. Any message that names one of them would
  // mean that the check blames good code, so the search is for the bare name.
  EXPECT_FALSE(Mentions(report.violations, "PortIn32")) << Join(report.violations);
  EXPECT_FALSE(Mentions(report.violations, "PortOut8")) << Join(report.violations);
  EXPECT_FALSE(Mentions(report.violations, "PciExpressFunctionAddress")) << Join(report.violations);
}

// --- Patched listings -----------------------------------------------------------------------

// A map and a listing in the linker's and llvm-objdump's formats: the barrier
// at 0x1000, the register operations after it, a port routine at 0x1400.
const char *const MapText =
    " 0001:00000000       ?AccessBarrier@@YAXXZ      0000000140001000     RegisterAccess.cpp.o\n"
    " 0001:00000010       ?MmioLoad16@@YAG_K@Z       0000000140001010     RegisterAccess.cpp.o\n"
    " 0001:00000030       ?MmioLoad32@@YAI_K@Z       0000000140001030     RegisterAccess.cpp.o\n"
    " 0001:00000050       ?MmioStore32@@YAI_KI@Z     0000000140001050     RegisterAccess.cpp.o\n"
    " 0001:00000070       ?MmioModify32@@YAI_KII@Z   0000000140001070     RegisterAccess.cpp.o\n"
    " 0001:000000b0       ?PciExpressFunctionAddress@@YA_KIII@Z 00000001400010b0     RegisterAccess.cpp.o\n"
    " 0001:000000c0       ?PciExpressRead32@@YAII@Z  00000001400010c0     RegisterAccess.cpp.o\n"
    " 0001:000000e0       ?PortIn32@@YAIG@Z          00000001400010e0     RegisterAccess.cpp.o\n"
    " 0001:000000f0       ?PortOut16@@YAGGG@Z        00000001400010f0     RegisterAccess.cpp.o\n"
    " 0001:00000100       ?PortOut8@@YAEGE@Z         0000000140001100     RegisterAccess.cpp.o\n"
    " 0001:00000400       ?HwPortRead32@@YAIG@Z      0000000140001400     HwX64.cpp.o\n"
    " 0001:00000410       ?HwPortWrite16@@YAXGG@Z    0000000140001410     HwX64.cpp.o\n"
    " 0001:00000420       ?HwPortWrite8@@YAXGE@Z     0000000140001420     HwX64.cpp.o\n"
    " 0001:00000430       ?Other@@YAXXZ              0000000140001430     Other.cpp.o\n"
    " 0002:00000000       ?Table@@3PAEA              0000000140002000     Other.cpp.o\n";

// Each routine starts at the address that MapText gives it, so the two texts have to change
// together. A near call takes five bytes: the one at 0x140001018 is followed by the access at
// 0x14000101d. Two lines are there to be tolerated: MmioLoad32 stores rcx on the stack before its
// first barrier, which is no register access, and PciExpressRead32 has no access of its own but
// jumps to MmioLoad32.
const char *const GoodListing =
    "140001000:     \tret\n"
    "140001001:     \tint3\n"
    // MmioLoad16
    "140001010:     \tpush\trsi\n"
    "140001011:     \tsub\trsp, 32\n"
    "140001015:     \tmov\trsi, rcx\n"
    "140001018:     \tcall\t0x140001000 <.text>\n"
    "14000101d:     \tmovzx\tesi, word ptr [rsi]\n"
    "140001020:     \tcall\t0x140001000 <.text>\n"
    "140001025:     \tmov\teax, esi\n"
    "140001027:     \tadd\trsp, 32\n"
    "14000102b:     \tpop\trsi\n"
    "14000102c:     \tret\n"
    // MmioLoad32
    "140001030:     \tmov\tqword ptr [rsp + 8], rcx\n"
    "140001035:     \tcall\t0x140001000 <.text>\n"
    "14000103a:     \tmov\tesi, dword ptr [rsi]\n"
    "14000103c:     \tcall\t0x140001000 <.text>\n"
    "140001041:     \tret\n"
    // MmioStore32
    "140001050:     \tcall\t0x140001000 <.text>\n"
    "140001055:     \tmov\tdword ptr [rdi], esi\n"
    "140001057:     \tcall\t0x140001000 <.text>\n"
    "14000105c:     \tret\n"
    // MmioModify32: the load folded into the AND, then the store
    "140001070:     \tcall\t0x140001000 <.text>\n"
    "140001075:     \tand\tedi, dword ptr [rbx]\n"
    "140001077:     \tcall\t0x140001000 <.text>\n"
    "14000107c:     \tor\tedi, esi\n"
    "14000107e:     \tcall\t0x140001000 <.text>\n"
    "140001083:     \tmov\tdword ptr [rbx], edi\n"
    "140001085:     \tcall\t0x140001000 <.text>\n"
    "14000108a:     \tret\n"
    // PciExpressFunctionAddress
    "1400010b0:     \tshl\tecx, 20\n"
    "1400010b3:     \tlea\trax, [rcx + rdx]\n"
    "1400010b7:     \tret\n"
    // PciExpressRead32: a tail jump to MmioLoad32
    "1400010c0:     \tmov\tecx, ecx\n"
    "1400010c2:     \tjmp\t0x140001030 <.text+0x30>\n"
    // The port operations and the seam behind them
    "1400010e0:     \tjmp\t0x140001400 <.text+0x400>\n"
    "1400010f0:     \tcall\t0x140001410 <.text+0x410>\n"
    "1400010f5:     \tret\n"
    "140001100:     \tcall\t0x140001420 <.text+0x420>\n"
    "140001105:     \tret\n"
    "140001400:     \tmov\tedx, ecx\n"
    "140001402:     \tin\teax, dx\n"
    "140001403:     \tret\n"
    "140001410:     \tmov\teax, edx\n"
    "140001412:     \tout\tdx, ax\n"
    "140001414:     \tret\n"
    "140001420:     \tout\tdx, al\n"
    "140001421:     \tret\n"
    // Ordinary code elsewhere may read through pointers freely.
    "140001430:     \tmov\teax, dword ptr [rcx + 4]\n"
    "140001433:     \tret\n";

// Replaces the first occurrence only, in a copy, so the caller's text stays as it was. Patterns
// for lines that repeat, such as the barrier calls, therefore include the address. A pattern that
// isn't found fails the test, so a case can't go on unnoticed with an unpatched listing.
std::string Patch(std::string text, const std::string &from, const std::string &to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The baseline for the patched cases: as the unpatched texts give no violation, one found after a
// patch comes from that patch. The set comparison fails both for a core routine that was not
// checked and for a checked routine outside the core set.
TEST(RegisterRule, GoodListingPasses) {
  regrule::Report report = regrule::Check(regrule::ParseMap(MapText), regrule::ParseListing(GoodListing));
  EXPECT_TRUE(report.violations.empty()) << Join(report.violations);
  EXPECT_EQ(report.routinesChecked, regrule::CoreRoutines());
}

TEST(RegisterRule, EachWayOfBreakingItIsFound) {
  // The name serves the failure message only. The violation is a part of the expected message,
  // compared through Mentions.
  struct Case {
    const char *name;
    std::string map;
    std::string listing;
    const char *violation;
  };
  // As std::string objects, the texts can be extended with + in the cases that append a symbol or
  // a routine.
  const std::string map = MapText;
  const std::string good = GoodListing;
  // Two cases differ only subtly. In "a jump that lands between the barriers", the inserted jne
  // itself separates the barrier call from the load. In "a jump from elsewhere into the bracket",
  // the ret at 0x140001041 becomes a jump to 0x14000103a, which reaches the load without passing
  // the call at 0x140001035. Cases about a missing routine rename its symbol in the map, because
  // names come from there and not from the listing.
  const Case cases[] = {
      {"barrier after the load dropped", map,
       Patch(good, "14000103c:     \tcall\t0x140001000 <.text>\n", "14000103c:     \tnop\n"),
       "no AccessBarrier call right after the access in MmioLoad32"},
      {"access moved before the first barrier", map,
       Patch(good, "140001050:     \tcall\t0x140001000 <.text>\n140001055:     \tmov\tdword ptr [rdi], esi\n",
             "140001050:     \tmov\tdword ptr [rdi], esi\n140001055:     \tcall\t0x140001000 <.text>\n"),
       "no AccessBarrier call right before the access in MmioStore32"},
      {"widened to 64 bits", map, Patch(good, "mov\tesi, dword ptr [rsi]", "mov\trsi, qword ptr [rsi]"),
       "MmioLoad32 must make read of 32 bits; it makes read of 64 bits"},
      {"split into two bytes", map,
       Patch(good, "14000101d:     \tmovzx\tesi, word ptr [rsi]\n",
             "14000101d:     \tmovzx\tesi, byte ptr [rsi]\n14000101e:     \tmovzx\teax, byte ptr [rsi + 1]\n"),
       "MmioLoad16 must make read of 16 bits; it makes read of 8 bits, read of 8 bits"},
      {"modify done in one instruction", map,
       Patch(Patch(good, "and\tedi, dword ptr [rbx]", "or\tdword ptr [rbx], esi"), "mov\tdword ptr [rbx], edi",
             "mov\tedi, edi"),
       "one instruction both reads and writes the register in MmioModify32"},
      {"a call of another routine between barrier and access", map,
       Patch(good, "140001055:     \tmov\tdword ptr [rdi], esi\n",
             "140001053:     \tcall\t0x140001430 <.text+0x430>\n140001055:     \tmov\tdword ptr [rdi], esi\n"),
       "no AccessBarrier call right before the access in MmioStore32"},
      {"a jump that lands between the barriers", map,
       Patch(good, "14000103a:     \tmov\tesi, dword ptr [rsi]\n",
             "140001039:     \tjne\t0x14000103a <.text+0x3a>\n14000103a:     \tmov\tesi, dword ptr [rsi]\n"),
       "no AccessBarrier call right before the access in MmioLoad32"},
      {"a jump from elsewhere into the bracket", map,
       Patch(good, "140001041:     \tret\n", "140001041:     \tjmp\t0x14000103a <.text+0x3a>\n"),
       "a jump lands between the barriers around the access in MmioLoad32"},
      {"fence in the barrier", map,
       Patch(good, "140001000:     \tret\n", "140001000:     \tmfence\n140001003:     \tret\n"),
       "AccessBarrier is not an empty routine: mfence ret"},
      {"a fence elsewhere in the image", map,
       Patch(good, "140001433:     \tret\n", "140001433:     \tlfence\n140001436:     \tret\n"),
       "fence instruction in Other"},
      {"barrier inlined away: no barrier routine at all", Patch(map, "?AccessBarrier@@YAXXZ", "?SomethingElse@@YAXXZ"),
       good, "no AccessBarrier in the image"},
      {"the seam's access left out of line",
       map + " 0001:00000440       ?HwMmioRead32@@YAI_K@Z     0000000140001440     RegisterAccess.cpp.o\n",
       good + "140001440:     \tmov\teax, dword ptr [rcx]\n140001442:     \tret\n",
       "HwMmioRead32 is emitted out of line"},
      {"an operation the check does not know",
       map + " 0001:00000440       ?MmioLoad64@@YA_K_K@Z      0000000140001440     RegisterAccess.cpp.o\n",
       good + "140001440:     \tmov\trax, qword ptr [rcx]\n140001443:     \tret\n",
       "unexpected function MmioLoad64 among the register operations"},
      {"a register operation missing", Patch(map, "?MmioStore32@@YAI_KI@Z", "?MmioStoreX@@YAI_KI@Z"), good,
       "no MmioStore32 in RegisterAccess.cpp.o"},
      {"a port read widened to nothing: 16-bit IN", map, Patch(good, "in\teax, dx", "in\tax, dx"),
       "PortIn32 must reach exactly one IN of 32 bits; it reaches 1 port instruction(s) of 16 bits"},
      {"a port write doubled", map,
       Patch(good, "140001420:     \tout\tdx, al\n", "140001420:     \tout\tdx, al\n140001421:     \tout\tdx, al\n"),
       "PortOut8 must reach exactly one OUT of 8 bits; it reaches 2 port instruction(s)"},
      {"a barrier in an address routine", map,
       Patch(good, "1400010b0:     \tshl\tecx, 20\n", "1400010b0:     \tcall\t0x140001000 <.text>\n"),
       "a port or address routine calls AccessBarrier: PciExpressFunctionAddress"},
  };
  // Each case needs its expected violation among those found; further ones are accepted, since one
  // patch may break several rules. EXPECT lets the remaining cases run after a failure.
  for (const Case &c : cases) {
    regrule::Report report = regrule::Check(regrule::ParseMap(c.map), regrule::ParseListing(c.listing));
    EXPECT_TRUE(Mentions(report.violations, c.violation))
        << c.name << ": expected \"" << c.violation << "\", found:" << Join(report.violations);
  }
}

}  // namespace
