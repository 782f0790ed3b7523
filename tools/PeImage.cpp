/*
 * Parses a PE32+ image held in a byte vector and gathers in one Report the header facts it read
 * and a message for what it finds wrong. Check calls LocateHeaders first, then reads the COFF
 * header, the optional header and the section table in that order, since each gives a size or
 * offset the next one needs. The entry point, import and relocation checks then work on the
 * section list built there. The U16, U32 and U64 readers do no bounds checks, so a range test has
 * to come before their use.
 */
#include "tools/PeImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace pe {

namespace {

constexpr uint16_t MachineAmd64 = 0x8664;
constexpr uint16_t MagicPe32Plus = 0x20B;
constexpr uint16_t SubsystemBootServiceDriver = 11;
constexpr uint16_t FileRelocsStripped = 0x0001;
constexpr uint32_t SectionExecute = 0x20000000;
constexpr uint32_t SectionUninitialized = 0x00000080;
constexpr int RelocationDir64 = 10;
constexpr int RelocationAbsolute = 0;
constexpr size_t SectionHeaderSize = 40;

// Low byte first: the bytes 64 86 read as 0x8664. The caller must have made sure that at + 1 is
// inside the vector.
uint16_t U16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t U32(const std::vector<uint8_t> &b, size_t at) {
  // Without the cast the upper half would be promoted to a signed int, and a set top bit would be
  // shifted into its sign.
  return U16(b, at) | (static_cast<uint32_t>(U16(b, at + 2)) << 16);
}
uint64_t U64(const std::vector<uint8_t> &b, size_t at) {
  return U32(b, at) | (static_cast<uint64_t>(U32(b, at + 4)) << 32);
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// File offset of an RVA inside a section's raw data, or -1.
long FileOffset(const Report &r, uint32_t rva, uint32_t size) {
  for (const Section &s : r.sections) {
    // Raw data may be padded beyond the virtual size, and a virtual size beyond the raw data has
    // no bytes in the file. The smaller one bounds what is both loaded and stored.
    uint32_t raw = std::min(s.rawSize, s.virtualSize);
    // The whole range must fit in one section. With virtualAddress 0x1000 and raw 0x200, eight
    // bytes at 0x11F8 end at 0x1200 and fit, while eight at 0x11FC do not. The 64-bit sums keep a
    // large RVA from wrapping round.
    if (rva >= s.virtualAddress && rva + static_cast<uint64_t>(size) <= s.virtualAddress + static_cast<uint64_t>(raw)) {
      return static_cast<long>(s.rawOffset + (rva - s.virtualAddress));
    }
  }
  return -1;
}

}  // namespace

bool LocateHeaders(const std::vector<uint8_t> &image, Layout *layout) {
  // 0x40 bytes are the least that hold the 32-bit header offset stored at 0x3C.
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return false;
  size_t pe = U32(image, 0x3C);
  // 24 is the 4-byte signature plus the 20-byte COFF header, so once this passes the COFF fields
  // can be read without another size test.
  if (pe + 24 > image.size() || image[pe] != 'P' || image[pe + 1] != 'E' || image[pe + 2] || image[pe + 3])
    return false;
  layout->coffHeader = pe + 4;
  layout->optionalHeader = pe + 24;
  layout->dataDirectories = layout->optionalHeader + 112;
  return true;
}

Report Check(const std::vector<uint8_t> &image) {
  Report r;
  Layout l;
  if (!LocateHeaders(image, &l)) {
    r.problems.push_back("no DOS header or PE signature");
    return r;
  }
  r.machine = U16(image, l.coffHeader);
  uint16_t sectionCount = U16(image, l.coffHeader + 2);
  uint16_t optionalSize = U16(image, l.coffHeader + 16);
  uint16_t characteristics = U16(image, l.coffHeader + 18);
  // A wrong machine is noted but does not end the check, because the layout read below depends on
  // the magic, not on the machine.
  if (r.machine != MachineAmd64) r.problems.push_back("machine " + Hex(r.machine) + " is not x86-64 (0x8664)");
  if (l.optionalHeader + 2 > image.size()) {
    r.problems.push_back("image ends before the optional header");
    return r;
  }
  r.magic = U16(image, l.optionalHeader);
  if (r.magic != MagicPe32Plus) {
    // The rest of the header is laid out differently: stop here.
    r.problems.push_back("optional header magic " + Hex(r.magic) + " is not PE32+ (0x20B)");
    return r;
  }
  // The directory count read below sits at 108 and takes 4 bytes, so 112 is the smallest size that
  // covers the fixed fields.
  if (optionalSize < 112 || l.optionalHeader + optionalSize > image.size()) {
    r.problems.push_back("optional header of " + std::to_string(optionalSize) + " bytes is truncated");
    return r;
  }
  const size_t opt = l.optionalHeader;
  r.entryPoint = U32(image, opt + OptionalEntryPoint);
  r.imageBase = U64(image, opt + 24);
  r.sizeOfImage = U32(image, opt + 56);
  r.subsystem = U16(image, opt + OptionalSubsystem);
  uint32_t directoryCount = U32(image, opt + 108);
  if (r.subsystem != SubsystemBootServiceDriver) {
    r.problems.push_back("subsystem " + std::to_string(r.subsystem) + " is not EFI boot service driver (11)");
  }

  // The table starts after the declared optional header size, which varies with the number of data
  // directories.
  size_t sectionTable = opt + optionalSize;
  if (sectionTable + sectionCount * SectionHeaderSize > image.size()) {
    r.problems.push_back("section table runs past the end of the file");
    return r;
  }
  for (uint16_t i = 0; i < sectionCount; i++) {
    size_t at = sectionTable + i * SectionHeaderSize;
    Section s;
    // An 8-character name fills its field and has no terminating zero, hence the bounded length.
    s.name.assign(reinterpret_cast<const char *>(&image[at]), strnlen(reinterpret_cast<const char *>(&image[at]), 8));
    s.virtualSize = U32(image, at + 8);
    s.virtualAddress = U32(image, at + 12);
    s.rawSize = U32(image, at + 16);
    s.rawOffset = U32(image, at + 20);
    s.characteristics = U32(image, at + 36);
    if (static_cast<uint64_t>(s.rawOffset) + s.rawSize > image.size()) {
      r.problems.push_back("section " + s.name + " runs past the end of the file");
      // The section stays listed, so the entry point check still sees its address range, but a raw
      // size of 0 keeps later steps from reading its bytes.
      s.rawSize = 0;
    }
    r.sections.push_back(s);
  }

  if (r.entryPoint == 0) {
    r.problems.push_back("no entry point");
  } else {
    bool inCode = std::any_of(r.sections.begin(), r.sections.end(), [&](const Section &s) {
      return (s.characteristics & SectionExecute) && r.entryPoint >= s.virtualAddress &&
             r.entryPoint < s.virtualAddress + s.virtualSize;
    });
    if (!inCode) r.problems.push_back("entry point " + Hex(r.entryPoint) + " is not in an executable section");
  }

  // Gives zeros for a directory the header does not hold, whether by its count or by its size.
  // With an optional header of 240 bytes, index 13 sits at 112 + 13 * 8 = 216 and ends at 224, so
  // it is read.
  auto directory = [&](int index, uint32_t *rva, uint32_t *size) {
    *rva = *size = 0;
    if (static_cast<uint32_t>(index) >= directoryCount) return;
    size_t at = l.dataDirectories + index * 8;
    if (at + 8 > opt + optionalSize) return;
    *rva = U32(image, at);
    *size = U32(image, at + 4);
  };
  const struct {
    int index;
    const char *name;
  } imports[] = {{DirectoryImport, "import table"},
                 {DirectoryIat, "import address table"},
                 {DirectoryDelayImport, "delay-load import table"}};
  for (const auto &d : imports) {
    uint32_t rva, size;
    directory(d.index, &rva, &size);
    if (rva != 0 || size != 0)
      r.problems.push_back(std::string("image has an ") + d.name + " (firmware resolves no imports)");
  }

  // Base relocations: every DIR64 entry, checked to lie in the image.
  uint32_t relocRva, relocSize;
  directory(DirectoryBaseRelocation, &relocRva, &relocSize);
  if (relocSize != 0) {
    // Asking for the full size at once means that the block reads below, which stay under
    // relocSize, also stay inside the file.
    long at = FileOffset(r, relocRva, relocSize);
    if (at < 0) {
      r.problems.push_back("base relocation directory lies outside the sections' data");
    } else {
      size_t offset = 0;
      while (offset + 8 <= relocSize) {
        uint32_t page = U32(image, at + offset);
        uint32_t blockSize = U32(image, at + offset + 4);
        // A block size of 0 would leave offset where it is and loop forever; one past the end
        // would read beyond the directory.
        if (blockSize < 8 || offset + blockSize > relocSize) {
          r.problems.push_back("malformed base relocation block at " + Hex(relocRva + offset));
          break;
        }
        for (size_t e = 8; e + 2 <= blockSize; e += 2) {
          uint16_t entry = U16(image, at + offset + e);
          // The top four bits are the type and the low twelve the offset in the page: entry 0xA123
          // in page 0x3000 has type 10 and target 0x3123.
          int type = entry >> 12;
          uint32_t target = page + (entry & 0xFFF);
          // Entries of this type are padding that rounds a block up to its alignment.
          if (type == RelocationAbsolute) continue;
          if (type != RelocationDir64) {
            r.problems.push_back("base relocation of type " + std::to_string(type) + " at " + Hex(target));
            continue;
          }
          r.relocated.push_back(target);
        }
        offset += blockSize;
      }
    }
  }

  // Absolute addresses: 8-byte aligned values in initialised, non-executable
  // section data that point into the image. Each must be relocated.
  std::set<uint32_t> relocated(r.relocated.begin(), r.relocated.end());
  uint64_t low = r.imageBase, high = r.imageBase + r.sizeOfImage;
  for (const Section &s : r.sections) {
    if (s.characteristics & (SectionExecute | SectionUninitialized)) continue;
    // Relocation blocks are not addresses, though their bytes could look like one by chance.
    if (s.virtualAddress == relocRva && relocSize != 0) continue;
    uint32_t raw = std::min(s.rawSize, s.virtualSize);
    for (uint32_t off = 0; off + 8 <= raw; off += 8) {
      uint64_t value = U64(image, s.rawOffset + off);
      if (value >= low && value < high) r.absoluteAddresses.push_back(s.virtualAddress + off);
    }
  }
  // The reverse check: each recorded relocation must point at a stored in-image address. It also
  // covers targets in executable sections, which the scan above leaves out.
  for (uint32_t target : r.relocated) {
    long at = FileOffset(r, target, 8);
    if (at < 0) {
      r.problems.push_back("relocation target " + Hex(target) + " lies outside the sections' data");
    } else if (uint64_t value = U64(image, at); value < low || value >= high) {
      r.problems.push_back("relocation target " + Hex(target) + " holds " + Hex(value) + ", not an image address");
    }
  }
  // An image with no absolute addresses can load anywhere, so only here does a missing directory
  // count as a problem.
  if (!r.absoluteAddresses.empty()) {
    if (relocSize == 0) {
      r.problems.push_back("image holds " + std::to_string(r.absoluteAddresses.size()) +
                           " absolute addresses but has no base relocation directory");
    } else {
      for (uint32_t rva : r.absoluteAddresses) {
        if (!relocated.count(rva)) r.problems.push_back("absolute address at " + Hex(rva) + " has no base relocation");
      }
    }
    if (characteristics & FileRelocsStripped) r.problems.push_back("relocations marked as stripped");
  }
  return r;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  // A file that cannot be opened gives an empty vector, the same as an empty file, so callers must
  // test for that.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pe
