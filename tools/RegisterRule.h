// The register rule, checked on a built image: every memory-mapped access of
// the driver's register operations (services/RegisterAccess.cpp) is one
// instruction of the operation's width with a call of AccessBarrier right
// before and right after it, AccessBarrier is an empty out-of-line routine
// (no fence), and each port operation is a single IN or OUT of its width.
//
// Input: the image's disassembly (llvm-objdump -d --no-show-raw-insn
// -M intel) and the linker's map (lld-link /map), which names the functions
// and the object each came from.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace regrule {

struct Symbol {
  std::string name;  // as the map shows it (Microsoft C++ mangling)
  uint64_t address;  // Rva+Base
  std::string object;
};

struct Instruction {
  uint64_t address;
  std::string mnemonic;
  std::string operands;
};

// The code symbols (section 0001) of a map, in address order.
std::vector<Symbol> ParseMap(const std::string &map);
std::vector<Instruction> ParseListing(const std::string &listing);
// "?MmioLoad32@@YAI_K@Z" -> "MmioLoad32"; C names unchanged.
std::string PlainName(const std::string &symbol);

struct Report {
  std::vector<std::string> violations;
  std::set<std::string> routinesChecked;
};

// Every register operation the check knows, by name.
std::set<std::string> KnownRoutines();
// The operations that any image holding the register layer has kept so far.
std::set<std::string> CoreRoutines();

// RegisterObject: the map's object name of the register operations.
// Required: the operations that must be in the image; a driver image holds
// only those the linker kept (the ones something calls), and every one of
// them is checked either way.
Report Check(const std::vector<Symbol> &symbols, const std::vector<Instruction> &code,
             const std::string &registerObject = "RegisterAccess.cpp.o",
             const std::set<std::string> &required = CoreRoutines());

}  // namespace regrule
