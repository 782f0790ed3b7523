// The image's memcpy, memset, memmove and memcmp are the driver's own
// primitives. If the compiler turned a primitive's loop back into a call to
// one of them, the image would recurse until the stack overflows. This test
// disassembles the image's objects (llvm-objdump -d -r) and follows every
// call and jump from those functions and the primitives, through any helper
// they reach, failing on a reference to one of the four.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reaching any of these counts as a finding.
const std::set<std::string> CompilerNames = {"memcpy", "memset", "memmove", "memcmp"};
// Where the search starts. An image has to define all eight.
const std::set<std::string> Roots = {"memcpy",  "memset",  "memmove", "memcmp",
                                     "MemCopy", "MemFill", "MemZero", "MemCompare"};

// A relocation on a call or jump lands in both lists; one on any other instruction, such as
// loading an address, only in references.
struct Function {
  std::vector<std::string> calls;       // call and jump targets
  std::vector<std::string> references;  // every relocation's symbol
};

// "?MemCopy@@YAPEAX..." (Microsoft C++ mangling) -> "MemCopy"; C names as they are.
std::string PlainName(const std::string &symbol) {
  // The import prefix goes first, so __imp_memset also counts as memset.
  std::string name = symbol.rfind("__imp_", 0) == 0 ? symbol.substr(6) : symbol;
  if (!name.empty() && name[0] == '?') {
    size_t end = name.find('@');
    // For "?MemCopy@@YAPEAX..." the first @ is at index 8, so seven characters from index 1 are
    // taken.
    return name.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return name;
}

// Reads llvm-objdump -d -r output. A relocation line names the real target
// of the instruction above it; objdump's own "<symbol>" annotation of an
// unrelocated displacement is used only when there is no relocation.
std::map<std::string, Function> ParseListing(const std::string &listing) {
  std::map<std::string, Function> functions;
  std::istringstream lines(listing);
  std::string line;
  // Points into the map, which is fine while entries are added because std::map does not move its
  // elements.
  Function *current = nullptr;
  std::string currentName;
  bool lastWasBranch = false;
  std::string pendingAnnotation;
  // A branch's annotation is held back until the next line shows whether a relocation follows. If
  // none does, the annotation is the target and is recorded here.
  auto flushPending = [&]() {
    if (current != nullptr && lastWasBranch && !pendingAnnotation.empty()) current->calls.push_back(pendingAnnotation);
    lastWasBranch = false;
    pendingAnnotation.clear();
  };
  while (std::getline(lines, line)) {
    size_t open = line.find(" <");
    // A function header such as "0000000000000000 <memcpy>:" ends in a colon and, unlike
    // instruction lines, has no tab.
    if (!line.empty() && line.back() == ':' && open != std::string::npos && line.find('\t') == std::string::npos) {
      flushPending();
      // Cuts off " <" in front and ">:" behind. In a 26-character header with open at 16, six
      // characters from index 18 remain: memcpy.
      currentName = line.substr(open + 2, line.size() - open - 4);
      current = &functions[currentName];
      continue;
    }
    // Skips the file headings before the first function.
    if (current == nullptr) continue;
    if (line.find("IMAGE_REL_") != std::string::npos || line.find("R_X86_64_") != std::string::npos) {
      std::string symbol = line.substr(line.find_last_of(" \t") + 1);
      size_t plus = symbol.find('+');
      // Drops an added offset, so "symbol+0x10" is recorded as the symbol alone.
      if (plus != std::string::npos && plus > 0) symbol = symbol.substr(0, plus);
      current->references.push_back(symbol);
      if (lastWasBranch) current->calls.push_back(symbol);
      // The relocation has settled this branch, so its annotation must not be recorded as a second
      // target.
      lastWasBranch = false;
      pendingAnnotation.clear();
      continue;
    }
    // An instruction: "  addr: bytes<TAB>mnemonic<TAB>operands".
    size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find(':') == std::string::npos) continue;
    flushPending();
    std::string rest = line.substr(tab + 1);
    std::string mnemonic = rest.substr(0, rest.find('\t'));
    // The prefixes cover callq as well as jmp, jmpq and the conditional jumps. Jumps matter
    // because a tail call is emitted as one.
    if (mnemonic.rfind("call", 0) != 0 && mnemonic.rfind("j", 0) != 0) continue;
    lastWasBranch = true;
    size_t lt = rest.find('<');
    size_t gt = rest.find('>', lt);
    if (lt != std::string::npos && gt != std::string::npos) {
      std::string target = rest.substr(lt + 1, gt - lt - 1);
      // Cuts the offset, so a jump to "<name+0x4>" within the current function equals currentName
      // and is dropped as a local jump.
      target = target.substr(0, target.find('+'));
      if (target != currentName) pendingAnnotation = target;
    }
  }
  // The last instruction of the listing has no line after it to trigger this.
  flushPending();
  return functions;
}

struct Finding {
  std::set<std::string> rootsFound;
  std::vector<std::string> selfCalls;  // "caller -> callee"
};

Finding FindSelfCalls(const std::string &listing) {
  std::map<std::string, Function> functions = ParseListing(listing);
  Finding finding;
  std::vector<std::string> work;
  std::set<std::string> seen;
  for (const auto &[name, function] : functions) {
    // Compares plain names but queues the listed symbol, since that is the key into functions.
    if (Roots.count(PlainName(name))) {
      finding.rootsFound.insert(PlainName(name));
      work.push_back(name);
      seen.insert(name);
    }
  }
  while (!work.empty()) {
    std::string name = work.back();
    work.pop_back();
    const Function &function = functions[name];
    std::vector<std::string> targets = function.calls;
    // Following every reference, not only branches, also catches a function whose address is
    // loaded first and called through a register.
    targets.insert(targets.end(), function.references.begin(), function.references.end());
    for (const std::string &target : targets) {
      if (CompilerNames.count(PlainName(target))) {
        std::string call = name + " -> " + target;
        // A relocated branch is in both lists, so the same pair would otherwise be reported twice.
        if (std::find(finding.selfCalls.begin(), finding.selfCalls.end(), call) == finding.selfCalls.end()) {
          finding.selfCalls.push_back(call);
        }
      } else if (functions.count(target) && seen.insert(target).second) {
        // Only functions defined in the listing can be followed. The seen set queues each one
        // once, so helpers that call each other do not keep the loop running.
        work.push_back(target);
      }
    }
  }
  return finding;
}

// Reads one object path per line and passes them all to a single objdump run. Paths are put in
// single quotes so that spaces survive the shell.
std::string Disassemble(const std::string &objectList) {
  std::ifstream list(objectList);
  EXPECT_TRUE(list.good()) << objectList;
  std::string command = std::string(BDA_OBJDUMP) + " -d -r";
  std::string object;
  int count = 0;
  while (std::getline(list, object)) {
    if (object.empty()) continue;
    command += " '" + object + "'";
    count++;
  }
  EXPECT_GT(count, 0) << "no objects listed in " << objectList;
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return output;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
  // A non-zero exit fails the test, so a listing cut short by an objdump error does not pass for a
  // complete one.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return output;
}

std::string Join(const std::vector<std::string> &items) {
  std::string joined;
  for (const std::string &item : items) joined += "\n  " + item;
  return joined;
}

TEST(CompilerSupport, ImagePrimitivesNeverCallTheCompilerNames) {
  Finding finding = FindSelfCalls(Disassemble(BDA_IMAGE_OBJECTS));
  // Without this check an empty listing would pass, because it contains no self-calls either.
  EXPECT_EQ(finding.rootsFound, Roots) << "the image objects must define every checked function";
  EXPECT_TRUE(finding.selfCalls.empty()) << "self-calls in the image:" << Join(finding.selfCalls);
}

// The same sources compiled without -ffreestanding and -fno-builtin: the
// compiler turns the fill loops into memset calls, and the check sees it.
TEST(CompilerSupport, CatchesTheSourcesBuiltWithBuiltins) {
  Finding finding = FindSelfCalls(Disassemble(BDA_BUILTIN_VARIANT_OBJECTS));
  EXPECT_EQ(finding.rootsFound, Roots);
  bool fillCallsMemset = false;
  for (const std::string &call : finding.selfCalls) {
    // Finding.selfCalls keeps symbols as listed, so the caller is matched by its mangled prefix.
    // Only this one pair is required; whatever else was found appears in the failure text.
    if (call.rfind("?MemFill@@", 0) == 0 && call.find("-> memset") != std::string::npos) fillCallsMemset = true;
  }
  EXPECT_TRUE(fillCallsMemset) << "found:" << Join(finding.selfCalls);
}

struct ListingCase {
  const char *name;
  const char *listing;
  std::vector<std::string> expected;
};

// Small listings in llvm-objdump's format for the shapes a self-call takes.
TEST(CompilerSupport, RecognisesEachShapeOfSelfCall) {
  // In the helper case MemZero's call has no relocation, so its annotation leads to the helper.
  // There the relocation naming memset replaces the annotation, which points back into the helper
  // itself, and the finding names the helper as the caller, not the root.
  const ListingCase cases[] = {
      {"tail jump to another compiler name",
       "0000000000000000 <memcpy>:\n"
       "       0: e9 00 00 00 00               \tjmp\t0x5 <memmove>\n"
       "\t\t0000000000000001:  IMAGE_REL_AMD64_REL32\tmemmove\n",
       {"memcpy -> memmove"}},
      {"objdump's annotation of an unrelocated displacement is not the target",
       "0000000000000000 <memcpy>:\n"
       "       0: e9 00 00 00 00               \tjmp\t0x5 <memmove>\n"
       "\t\t0000000000000001:  IMAGE_REL_AMD64_REL32\t?MemCopy@@YAPEAXPEAXPEBX_K@Z\n"
       "0000000000000005 <memmove>:\n"
       "       5: c3                           \tretq\n"
       "0000000000000010 <?MemCopy@@YAPEAXPEAXPEBX_K@Z>:\n"
       "      10: c3                           \tretq\n",
       {}},
      {"through a helper in the same section, without relocation",
       "0000000000000000 <?MemZero@@YAPEAXPEAX_K@Z>:\n"
       "       0: e8 0b 00 00 00               \tcallq\t0x10 <?Helper@?A0x1@@YAXXZ>\n"
       "       5: c3                           \tretq\n"
       "0000000000000010 <?Helper@?A0x1@@YAXXZ>:\n"
       "      10: e8 00 00 00 00               \tcallq\t0x15 <?Helper@?A0x1@@YAXXZ+0x5>\n"
       "\t\t0000000000000011:  IMAGE_REL_AMD64_REL32\tmemset\n",
       {"?Helper@?A0x1@@YAXXZ -> memset"}},
      {"jumps inside the function and calls to other functions are fine",
       "0000000000000000 <?MemCompare@@YA_JPEBX0_K@Z>:\n"
       "       0: 74 02                        \tje\t0x4 <?MemCompare@@YA_JPEBX0_K@Z+0x4>\n"
       "       2: e8 00 00 00 00               \tcallq\t0x7 <?MemCompare@@YA_JPEBX0_K@Z+0x7>\n"
       "\t\t0000000000000003:  IMAGE_REL_AMD64_REL32\tmemcmp_unrelated\n"
       "       7: c3                           \tretq\n",
       {}},
      {"through the import table",
       "0000000000000000 <memset>:\n"
       "       0: ff 25 00 00 00 00            \tjmpq\t*(%rip)\n"
       "\t\t0000000000000002:  IMAGE_REL_AMD64_REL32\t__imp_memset\n",
       {"memset -> __imp_memset"}},
  };
  for (const ListingCase &c : cases) {
    // Compares the full list, so an extra finding fails a case just as a missing one does.
    EXPECT_EQ(FindSelfCalls(c.listing).selfCalls, c.expected) << c.name;
  }
}

}  // namespace
