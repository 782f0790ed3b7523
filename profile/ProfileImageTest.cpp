// The normal images carry no profile code: their linker maps name no symbol
// and no object of the profile, and their bytes hold no profile record GUID.
// The profile image is checked the same way and must show all of it, so the
// check is seen to find what it looks for; it holds every symbol of the q35
// image, whose settings it has.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "profile/ProfileRecord.h"

namespace {

struct MapSymbol {
  std::string name;
  std::string object;
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The "Publics by Value" lines of an lld-link map:
//   " 0001:00000000       ?MemCopy@@YAPEAXPEAXPEBX_K@Z 0000000140001000     Memory.cpp.o"
std::vector<MapSymbol> ParseMapSymbols(const std::string &map) {
  std::vector<MapSymbol> symbols;
  std::istringstream lines(map);
  std::string line;
  bool inPublics = false;
  while (std::getline(lines, line)) {
    if (line.find("Publics by Value") != std::string::npos) {
      inPublics = true;
      continue;
    }
    if (!inPublics) continue;
    std::istringstream fields(line);
    std::vector<std::string> parts{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (parts.size() < 4 || parts[0].find(':') == std::string::npos) continue;
    symbols.push_back({parts[1], parts.back()});
  }
  return symbols;
}

// Whether a symbol belongs to the profile: defined in one of its objects, or
// named after its stamps, its timed calls or its wrapped tables (template
// instances land in the objects that use them).
bool IsProfileSymbol(const MapSymbol &symbol) {
  static const char *const objects[] = {"Profile.cpp.o", "ServiceTables.cpp.o"};
  for (const char *object : objects) {
    if (symbol.object == object) return true;
  }
  static const char *const words[] = {"Profile", "Trampoline"};
  for (const char *word : words) {
    if (symbol.name.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string GuidBytes() {
  return std::string(reinterpret_cast<const char *>(&ProfileRecordGuid), sizeof(ProfileRecordGuid));
}

struct Image {
  const char *name;
  const char *base;  // path without .efi / .map
  bool profile;
};

std::ostream &operator<<(std::ostream &out, const Image &image) { return out << image.name; }

class ProfileImage : public ::testing::TestWithParam<Image> {};

TEST_P(ProfileImage, ProfileCodeOnlyWhereItBelongs) {
  const Image &image = GetParam();
  std::vector<MapSymbol> symbols = ParseMapSymbols(ReadFile(std::string(image.base) + ".map"));
  ASSERT_GT(symbols.size(), 50u) << "the map was not understood";
  std::vector<std::string> profileSymbols;
  for (const MapSymbol &symbol : symbols) {
    if (IsProfileSymbol(symbol)) profileSymbols.push_back(symbol.name + " (" + symbol.object + ")");
  }
  std::string bytes = ReadFile(std::string(image.base) + ".efi");
  bool holdsGuid = bytes.find(GuidBytes()) != std::string::npos;
  if (image.profile) {
    EXPECT_GE(profileSymbols.size(), 10u) << "the profile image lacks its stamps and wrapped tables";
    EXPECT_TRUE(holdsGuid) << "the profile image lacks the record's GUID";
    for (const char *wanted : {"ProfileBegin", "ProfileEnd", "ProfileWrapBootServices", "ProfileWrapRuntimeServices"}) {
      EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(), [&](const MapSymbol &s) {
        return s.name.find(wanted) != std::string::npos;
      })) << wanted;
    }
  } else {
    std::string list;
    for (const std::string &s : profileSymbols) list += "\n  " + s;
    EXPECT_TRUE(profileSymbols.empty()) << "profile symbols in a normal image:" << list;
    EXPECT_FALSE(holdsGuid) << "the profile record's GUID is in a normal image";
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ProfileImage,
                         ::testing::Values(Image{"Default", BDA_IMAGE_DEFAULT, false},
                                           Image{"Q35", BDA_IMAGE_Q35, false},
                                           Image{"Profile", BDA_IMAGE_PROFILE, true}),
                         [](const ::testing::TestParamInfo<Image> &info) { return info.param.name; });

// The profile image is the q35 driver plus the profile: every symbol of the
// q35 image is there. (It may hold a few more of the driver's own: a routine
// that the stamps made too big to inline, such as the chains' step loop.)
TEST(ProfileImage, HoldsEveryDriverSymbolOfTheQ35Image) {
  auto driverSymbols = [](const char *base) {
    std::set<std::string> names;
    for (const MapSymbol &symbol : ParseMapSymbols(ReadFile(std::string(base) + ".map"))) {
      if (!IsProfileSymbol(symbol)) names.insert(symbol.name);
    }
    return names;
  };
  std::set<std::string> q35 = driverSymbols(BDA_IMAGE_Q35);
  std::set<std::string> profile = driverSymbols(BDA_IMAGE_PROFILE);
  ASSERT_GT(q35.size(), 50u);
  std::vector<std::string> missing;
  std::set_difference(q35.begin(), q35.end(), profile.begin(), profile.end(), std::back_inserter(missing));
  std::string text;
  for (const std::string &s : missing) text += "\n  " + s;
  EXPECT_TRUE(missing.empty()) << "q35 symbols missing from the profile image:" << text;
}

}  // namespace
