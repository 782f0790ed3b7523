/*
 * Checks, from a linker map and a disassembly listing, that the register routines access memory
 * and ports as a fixed table says, with AccessBarrier calls around their memory accesses. ParseMap
 * and ParseListing turn the two texts into symbols and instructions; Check cuts the instructions
 * into functions at the symbol addresses, classifies them with Decode and compares the outcome
 * with RegisterRoutines. Both texts must come from the same image, because addresses are the only
 * link between them. Violations are collected as text, and only a missing AccessBarrier ends the
 * check early.
 */
#include "tools/RegisterRule.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace regrule {

namespace {

std::vector<std::string> Words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// Accepts the text only if all of it is a number. stoull stops at the first character that is not
// a digit, so "12zz" is refused by the length test, though value has been set to 0x12 by then. No
// digits or an overflow throws and gives false.
bool ParseHex(const std::string &text, uint64_t *value) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    *value = std::stoull(text, &used, 16);
  } catch (...) {
    return false;
  }
  return used == text.size();
}

bool StartsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The operands split at the commas that are not inside brackets.
std::vector<std::string> Operands(const std::string &operands) {
  std::vector<std::string> parts;
  std::string current;
  int depth = 0;
  for (char c : operands) {
    if (c == '[') depth++;
    if (c == ']') depth--;
    if (c == ',' && depth == 0) {
      parts.push_back(current);
      current.clear();
      continue;
    }
    // Drops the blank after a comma but keeps those inside an operand: "dword ptr [rcx], eax"
    // gives "dword ptr [rcx]" and "eax".
    if (!(c == ' ' && current.empty())) current += c;
  }
  // Empty operand text therefore gives an empty list, not one empty operand.
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// What an instruction does that the rule is about.
enum class Kind {
  Plain,          // register work only (or the stack, or static data)
  PointerAccess,  // reads or writes memory through a pointer that is not the stack
  Call,
  Jump,  // conditional or not
  Return,
  Fence,
  Port,
};

// A width of 0 means the operand named no size, and it matches no entry of the routine table.
struct Access {
  bool read = false;
  bool write = false;
  unsigned bits = 0;
};

// The kind decides which fields mean something: access for PointerAccess, the port fields for
// Port, and target for a call or jump, there only when hasTarget is set. An indirect call has no
// target.
struct Decoded {
  Kind kind = Kind::Plain;
  Access access;
  bool hasTarget = false;
  uint64_t target = 0;  // direct call or jump
  unsigned portBits = 0;
  bool portIn = false;
};

unsigned SizeBits(const std::string &operand) {
  static const std::pair<const char *, unsigned> sizes[] = {
      {"byte ptr", 8},   {"word ptr", 16},     {"dword ptr", 32},    {"fword ptr", 48},    {"qword ptr", 64},
      {"tbyte ptr", 80}, {"xmmword ptr", 128}, {"ymmword ptr", 256}, {"zmmword ptr", 512},
  };
  // For "dword ptr [rcx]" the "word ptr" entry matches at position 1, after a 'd', and is passed
  // over; the next entry matches at 0 and gives 32.
  for (const auto &size : sizes) {
    size_t at = operand.find(size.first);
    // "dword ptr" also contains "word ptr": only a match at a word start counts.
    if (at != std::string::npos && (at == 0 || operand[at - 1] == ' ')) return size.second;
  }
  return 0;
}

// A memory operand through rip (static data), rsp or rbp (the stack) is not a
// register access; anything else, an absolute address included, may be one.
bool ThroughPointer(const std::string &operand) {
  size_t open = operand.find('[');
  size_t close = operand.find(']', open);
  std::string inside = operand.substr(open + 1, close - open - 1);
  // The base may stand anywhere in the brackets, so "[rsp + 8*rax]" still counts as the stack.
  for (const char *base : {"rip", "rsp", "rbp", "esp", "ebp"}) {
    if (inside.find(base) != std::string::npos) return false;
  }
  return true;
}

// IN and OUT move data only through the accumulator, so these three names cover their widths.
unsigned RegisterBits(const std::string &reg) {
  if (reg == "al") return 8;
  if (reg == "ax") return 16;
  if (reg == "eax") return 32;
  return 0;
}

// Classifies one instruction by its mnemonic first and by its operands only if no earlier case
// took it. A call through memory is thus a Call, not a PointerAccess.
Decoded Decode(const Instruction &insn) {
  Decoded d;
  const std::string &m = insn.mnemonic;
  std::vector<std::string> ops = Operands(insn.operands);
  if (m == "ret" || m == "retq") {
    d.kind = Kind::Return;
    return d;
  }
  if (m == "mfence" || m == "lfence" || m == "sfence") {
    d.kind = Kind::Fence;
    return d;
  }
  if (m == "in" || m == "out") {
    d.kind = Kind::Port;
    d.portIn = m == "in";
    // The data register comes first for IN and second for OUT: "in eax, dx" gives 32 bits and "out
    // dx, al" gives 8.
    if (ops.size() == 2) d.portBits = RegisterBits(d.portIn ? ops[0] : ops[1]);
    return d;
  }
  if (m == "call" || m == "jmp" || (m.size() >= 2 && m[0] == 'j')) {
    d.kind = m == "call" ? Kind::Call : Kind::Jump;
    // A direct target is the text between "0x" and the first blank, so "0x140001000 <name>" gives
    // 140001000. A register or memory operand has no such prefix, and the empty string passed
    // instead makes ParseHex return false.
    if (!ops.empty())
      d.hasTarget = ParseHex(StartsWith(ops[0], "0x") ? ops[0].substr(2, ops[0].find(' ') - 2) : "", &d.target);
    return d;
  }
  // These may carry a bracketed operand without loading or storing a value through it; lea only
  // computes the address.
  if (m == "nop" || m == "int3" || StartsWith(m, "prefetch") || m == "lea") return d;
  for (size_t i = 0; i < ops.size(); i++) {
    if (ops[i].find("ptr [") == std::string::npos && ops[i].find("ptr ") == std::string::npos) continue;
    if (ops[i].find('[') == std::string::npos || !ThroughPointer(ops[i])) continue;
    d.kind = Kind::PointerAccess;
    d.access.bits = SizeBits(ops[i]);
    bool destination = i == 0;
    // The first operand is the destination. "mov dword ptr [rcx], eax" is a write, "mov eax, dword
    // ptr [rcx]" a read, and "or dword ptr [rcx], 1" both, since it needs the old value.
    bool pureWrite = destination && (StartsWith(m, "mov") || StartsWith(m, "stos") || StartsWith(m, "set"));
    bool pureRead = !destination || m == "cmp" || m == "test" || m == "push";
    d.access.write = destination && !pureRead;
    d.access.read = !pureWrite;
  }
  return d;
}

// There is one of these per symbol, not per address: two symbols at one address give two entries
// with the same code.
struct Function {
  std::string name;  // plain
  std::string symbol;
  std::string object;
  std::vector<Instruction> code;
};

std::string Where(const Function &f, const Instruction &insn) {
  std::ostringstream text;
  text << f.name << " at 0x" << std::hex << insn.address << " (" << insn.mnemonic << " " << insn.operands << ")";
  return text.str();
}

struct Expected {
  const char *name;
  std::vector<Access> accesses;  // in order
  unsigned portBits;             // one IN (portIn) or OUT of this width; 0: none
  bool portIn;
};

// The table Check compares with. The order inside accesses counts: MmioModify32 must read before
// it writes. It is static because Check keeps pointers to its entries.
const std::vector<Expected> &RegisterRoutines() {
  static const std::vector<Expected> routines = {
      {"MmioLoad16", {{true, false, 16}}, 0, false},
      {"MmioLoad32", {{true, false, 32}}, 0, false},
      {"MmioStore32", {{false, true, 32}}, 0, false},
      {"MmioStore8", {{false, true, 8}}, 0, false},
      {"MmioStore16", {{false, true, 16}}, 0, false},
      {"MmioStore64", {{false, true, 64}}, 0, false},
      {"MmioModify32", {{true, false, 32}, {false, true, 32}}, 0, false},
      {"PciExpressRead32", {{true, false, 32}}, 0, false},
      {"PciExpressFunctionAddress", {}, 0, false},
      {"PortIn32", {}, 32, true},
      {"PortOut16", {}, 16, false},
      {"PortOut8", {}, 8, false},
  };
  return routines;
}

std::string AccessText(const Access &a) {
  std::string text = a.read && a.write ? "read-modify-write" : a.read ? "read" : "write";
  return text + " of " + std::to_string(a.bits) + " bits";
}

bool SameAccess(const Access &a, const Access &b) { return a.read == b.read && a.write == b.write && a.bits == b.bits; }

}  // namespace

// Cuts a decorated C++ symbol down to its first name: "?MmioLoad32@@..." has its first '@' at 11,
// so the 10 characters from position 1 are kept. Other symbols pass unchanged.
std::string PlainName(const std::string &symbol) {
  if (!symbol.empty() && symbol[0] == '?') {
    size_t end = symbol.find('@');
    return symbol.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return symbol;
}

// Reads a line such as "0001:00000040 Foo 0000000140001040 f a.obj" as the name Foo, the address
// 0x140001040 and the object a.obj. The object is taken from the end because the number of columns
// before it can vary.
std::vector<Symbol> ParseMap(const std::string &map) {
  std::vector<Symbol> symbols;
  std::istringstream lines(map);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> w = Words(line);
    // Keeps only symbols of the first section; headings and other sections fall out here.
    if (w.size() < 4 || !StartsWith(w[0], "0001:")) continue;
    Symbol s;
    s.name = w[1];
    if (!ParseHex(w[2], &s.address)) continue;
    s.object = w.back();
    symbols.push_back(s);
  }
  std::stable_sort(symbols.begin(), symbols.end(),
                   [](const Symbol &a, const Symbol &b) { return a.address < b.address; });
  return symbols;
}

std::vector<Instruction> ParseListing(const std::string &listing) {
  std::vector<Instruction> code;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    // "  1400045d8:     \tmov\tesi, dword ptr [rsi]"
    size_t colon = line.find(':');
    size_t tab = line.find('\t');
    // An instruction has its colon before its first tab. Headings and label lines do not fit that
    // form, or fail the address parse below.
    if (colon == std::string::npos || tab == std::string::npos || colon > tab) continue;
    Instruction insn;
    std::string address = line.substr(0, colon);
    address.erase(0, address.find_first_not_of(' '));
    if (!ParseHex(address, &insn.address)) continue;
    std::string rest = line.substr(tab + 1);
    size_t split = rest.find('\t');
    insn.mnemonic = rest.substr(0, split);
    insn.operands = split == std::string::npos ? "" : rest.substr(split + 1);
    // A prefix such as "lock" or "rep" stays with the mnemonic's text; the
    // instruction that follows it is what matters.
    code.push_back(insn);
  }
  return code;
}

std::set<std::string> KnownRoutines() {
  // AccessBarrier is added by hand because it has no table entry; Check tests its body separately.
  std::set<std::string> names = {"AccessBarrier"};
  for (const Expected &e : RegisterRoutines()) names.insert(e.name);
  return names;
}

// The known routines without three of the stores, for a caller whose image need not contain those.
// Passed as required, it makes only the absence of the others a violation.
std::set<std::string> CoreRoutines() {
  std::set<std::string> names = KnownRoutines();
  for (const char *added : {"MmioStore8", "MmioStore16", "MmioStore64"}) names.erase(added);
  return names;
}

// The registerObject text must equal the last word of the map lines exactly. The required set only
// decides which absences are reported; a routine that is present is checked whether required or
// not.
Report Check(const std::vector<Symbol> &symbols, const std::vector<Instruction> &code,
             const std::string &registerObject, const std::set<std::string> &required) {
  Report report;
  auto violation = [&](const std::string &text) { report.violations.push_back(text); };

  // Each function runs from its address to the next higher symbol address.
  std::map<uint64_t, std::vector<const Symbol *>> byAddress;
  for (const Symbol &s : symbols) byAddress[s.address].push_back(&s);
  std::vector<Function> functions;
  std::map<uint64_t, size_t> functionAt;
  for (auto it = byAddress.begin(); it != byAddress.end(); ++it) {
    // The last function has no next symbol and takes all remaining instructions. Symbols that
    // share an address are one key here, so none of them ends up with an empty range.
    uint64_t end = std::next(it) == byAddress.end() ? UINT64_MAX : std::next(it)->first;
    std::vector<Instruction> body;
    for (const Instruction &insn : code) {
      if (insn.address >= it->first && insn.address < end) body.push_back(insn);
    }
    for (const Symbol *s : it->second) {
      // With several symbols at one address the last one wins. That is enough for following calls,
      // as their code is the same.
      functionAt[it->first] = functions.size();
      functions.push_back({PlainName(s->name), s->name, s->object, body});
    }
  }

  // The seam's memory-mapped accesses exist only inlined into the register
  // operations: an out-of-line copy is code no barrier surrounds.
  for (const Function &f : functions) {
    if (StartsWith(f.name, "HwMmio")) violation(f.name + " is emitted out of line (in " + f.object + ")");
  }

  // No fence anywhere: the barrier's ordering is the compiler's alone.
  for (const Function &f : functions) {
    for (const Instruction &insn : f.code) {
      // AccessBarrier is left out because its body is compared with a lone ret below, which rules
      // out a fence as well.
      if (f.name != "AccessBarrier" && Decode(insn).kind == Kind::Fence)
        violation("fence instruction in " + Where(f, insn));
    }
  }

  // Points into functions, as do the pointers taken further down, so nothing may be added to that
  // vector from here on.
  const Function *barrier = nullptr;
  for (const Function &f : functions) {
    if (f.name == "AccessBarrier") barrier = &f;
  }
  if (barrier == nullptr) {
    violation("no AccessBarrier in the image");
    return report;
  }
  {
    std::vector<std::string> body;
    for (const Instruction &insn : barrier->code) {
      // Padding up to the next symbol belongs to the function's range and must not count as part
      // of its body.
      if (insn.mnemonic != "int3" && insn.mnemonic != "nop") body.push_back(insn.mnemonic);
    }
    if (body != std::vector<std::string>{"ret"}) {
      std::string text;
      for (const std::string &m : body) text += " " + m;
      violation("AccessBarrier is not an empty routine:" + text);
    }
  }
  const uint64_t barrierAddress = barrier->code.empty() ? 0 : barrier->code.front().address;

  // The functions a call or jump reaches, followed through the image, with
  // the IN and OUT instructions found on the way.
  auto portInstructions = [&](const Function &start) {
    std::vector<Decoded> found;
    std::vector<const Function *> work = {&start};
    std::set<const Function *> seen = {&start};
    while (!work.empty()) {
      const Function *f = work.back();
      work.pop_back();
      for (const Instruction &insn : f->code) {
        Decoded d = Decode(insn);
        if (d.kind == Kind::Port) found.push_back(d);
        // Only a target that is the start of a function is followed. A jump inside the function
        // needs nothing, since its whole body is read in order anyway.
        if ((d.kind == Kind::Call || d.kind == Kind::Jump) && d.hasTarget && functionAt.count(d.target)) {
          const Function *callee = &functions[functionAt[d.target]];
          // A function is visited once, so recursion ends and a helper called twice contributes
          // its port instructions once.
          if (seen.insert(callee).second) work.push_back(callee);
        }
      }
    }
    return found;
  };

  std::map<std::string, const Expected *> expectedByName;
  for (const Expected &e : RegisterRoutines()) expectedByName[e.name] = &e;
  std::map<uint64_t, const Expected *> routineAt;
  for (const Function &f : functions) {
    // Limited to the register object, so a function of the same name elsewhere cannot stand in for
    // a checked routine.
    if (f.object == registerObject && expectedByName.count(f.name) && !f.code.empty()) {
      routineAt[f.code.front().address] = expectedByName[f.name];
    }
  }

  for (const Function &f : functions) {
    if (f.object != registerObject) continue;
    if (f.name == "AccessBarrier") {
      report.routinesChecked.insert(f.name);
      continue;
    }
    auto expectedIt = expectedByName.find(f.name);
    if (expectedIt == expectedByName.end()) {
      violation("unexpected function " + f.name + " among the register operations");
      continue;
    }
    const Expected &expected = *expectedIt->second;
    report.routinesChecked.insert(f.name);

    // Events in code order: barrier calls, pointer accesses, and anything
    // that leaves straight-line code. Register work in between is free.
    struct Event {
      enum { Barrier, Access, Other } type;
      const Instruction *insn;
      Decoded decoded;
    };
    std::vector<Event> events;
    std::set<uint64_t> jumpTargets;
    std::vector<Access> accesses;
    for (const Instruction &insn : f.code) {
      Decoded d = Decode(insn);
      if (d.kind == Kind::Jump && d.hasTarget) jumpTargets.insert(d.target);
      // Only a call counts as a barrier. A jump to AccessBarrier falls into the last branch and
      // becomes Other.
      if (d.kind == Kind::Call && d.hasTarget && d.target == barrierAddress) {
        events.push_back({Event::Barrier, &insn, d});
      } else if (d.kind == Kind::PointerAccess) {
        events.push_back({Event::Access, &insn, d});
        accesses.push_back(d.access);
      } else if (d.kind == Kind::Call || d.kind == Kind::Jump || d.kind == Kind::Return) {
        events.push_back({Event::Other, &insn, d});
        // A call or tail jump to another register operation makes its
        // accesses, bracketed there.
        if (d.hasTarget && routineAt.count(d.target)) {
          // The callee's accesses come from the table, not from its code, which has its own turn
          // in this loop. A PciExpressRead32 that jumps to MmioLoad32 thus gets one 32-bit read.
          for (const Access &a : routineAt[d.target]->accesses) accesses.push_back(a);
        }
      }
    }
    for (size_t i = 0; i < events.size(); i++) {
      if (events[i].type != Event::Access) continue;
      const Instruction &insn = *events[i].insn;
      // Right before means the previous event, so register work may lie between but no call, jump
      // or second access. One barrier can close an access and open the next: barrier, read,
      // barrier, write, barrier passes.
      bool before = i > 0 && events[i - 1].type == Event::Barrier;
      bool after = i + 1 < events.size() && events[i + 1].type == Event::Barrier;
      if (!before) violation("no AccessBarrier call right before the access in " + Where(f, insn));
      if (!after) violation("no AccessBarrier call right after the access in " + Where(f, insn));
      if (before && after) {
        for (uint64_t target : jumpTargets) {
          // A jump to the opening call still runs it and is allowed. Any later target, up to and
          // including the closing call, would enter with the opening barrier skipped.
          if (target > events[i - 1].insn->address && target <= events[i + 1].insn->address) {
            violation("a jump lands between the barriers around the access in " + Where(f, insn));
          }
        }
      }
      const Access &a = events[i].decoded.access;
      if (a.read && a.write) violation("one instruction both reads and writes the register in " + Where(f, insn));
    }
    // Count, order, direction and width must all match; the loop stops at the first difference.
    bool sameSequence = accesses.size() == expected.accesses.size();
    for (size_t i = 0; sameSequence && i < accesses.size(); i++) {
      sameSequence = SameAccess(accesses[i], expected.accesses[i]);
    }
    if (!sameSequence) {
      std::string want, got;
      for (const Access &a : expected.accesses) want += (want.empty() ? "" : ", ") + AccessText(a);
      for (const Access &a : accesses) got += (got.empty() ? "" : ", ") + AccessText(a);
      violation(f.name + " must make " + (want.empty() ? "no memory access" : want) + "; it makes " +
                (got.empty() ? "none" : got));
    }
    // Routines with no memory access in the table have nothing to bracket, so a barrier call in
    // them is itself a violation.
    if (expected.accesses.empty()) {
      for (const Event &e : events) {
        if (e.type == Event::Barrier) violation("a port or address routine calls AccessBarrier: " + Where(f, *e.insn));
      }
    }
    // Follows calls as well, so a routine may do its port access through a helper, and a memory
    // routine cannot hide one there.
    std::vector<Decoded> ports = portInstructions(f);
    if (expected.portBits == 0 && !ports.empty()) violation(f.name + " reaches an IN or OUT instruction");
    if (expected.portBits != 0) {
      // For PortOut16 this asks for a single OUT with ax as its data register; a second port
      // instruction anywhere on the way also fails.
      bool one = ports.size() == 1 && ports[0].portIn == expected.portIn && ports[0].portBits == expected.portBits;
      if (!one) {
        violation(f.name + " must reach exactly one " + (expected.portIn ? "IN" : "OUT") + " of " +
                  std::to_string(expected.portBits) + " bits; it reaches " + std::to_string(ports.size()) +
                  " port instruction(s)" +
                  (ports.size() == 1 ? " of " + std::to_string(ports[0].portBits) + " bits" : ""));
      }
    }
  }
  for (const Expected &e : RegisterRoutines()) {
    if (required.count(e.name) && !report.routinesChecked.count(e.name)) {
      violation(std::string("no ") + e.name + " in " + registerObject);
    }
  }
  // The earlier search took AccessBarrier from any object. This one holds only if it was met among
  // the register object's own functions.
  if (!report.routinesChecked.count("AccessBarrier")) violation("AccessBarrier is not in " + registerObject);
  return report;
}

}  // namespace regrule
