#include "host/format/LinkerMap.h"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/CaseName.h"

namespace zelkformat {
namespace {

using zelktest::PrintTo;  // cases print as their names

constexpr const char* kSample = R"( a

 Timestamp is 6b2a895e (Tue Dec 22 14:29:50 2026)

 Preferred load address is 0000000000400000

 Start         Length     Name                   Class
 0001:00000000 00000090H .text                   CODE
 0002:00000000 00000010H .rdata                  DATA

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:00000000       __aulldiv                  0000000000400220     a.obj
 0001:0000003b       _ZelkLumPeiDriverEntry     000000000040025b     a.obj
 0002:00000000       _Table                     00000000004002a0     a.obj

 entry point at         0001:0000003b

 Static symbols

 0002:00000008       _Guid                      00000000004002a8     a.obj
)";

TEST(LinkerMap, ParsesPublicsStaticsAndEntry) {
  const auto map = LinkerMap::parse(kSample);
  EXPECT_EQ(map.preferredBase(), 0x400000u);
  ASSERT_TRUE(map.entryPoint());
  EXPECT_EQ(map.entryPoint()->first, 1);
  EXPECT_EQ(map.entryPoint()->second, 0x3Bu);
  ASSERT_EQ(map.symbols().size(), 4u);
  const auto& t = map.symbols()[2];
  EXPECT_EQ(t.name, "_Table");
  EXPECT_EQ(t.section, 2);
  EXPECT_EQ(t.offset, 0u);
  EXPECT_EQ(t.rva, 0x2A0u);
  EXPECT_EQ(t.object, "a.obj");
  EXPECT_FALSE(t.isStatic);
  EXPECT_TRUE(map.symbols()[3].isStatic);
}

struct Lookup {
  const char* query;
  std::optional<uint32_t> rva;
  friend void PrintTo(const Lookup& c, std::ostream* os) { *os << '"' << c.query << '"'; }
};

class LinkerMapLookup : public ::testing::TestWithParam<Lookup> {};

TEST_P(LinkerMapLookup, WithOrWithoutTheUnderscore) {
  const auto map = LinkerMap::parse(kSample);
  EXPECT_EQ(map.rva(GetParam().query), GetParam().rva);
}

INSTANTIATE_TEST_SUITE_P(Names, LinkerMapLookup,
                         ::testing::Values(Lookup{"_ZelkLumPeiDriverEntry", 0x25B}, Lookup{"ZelkLumPeiDriverEntry", 0x25B},
                                           Lookup{"__aulldiv", 0x220}, Lookup{"_aulldiv", 0x220},
                                           Lookup{"Table", 0x2A0}, Lookup{"Guid", 0x2A8}, Lookup{"_Guid", 0x2A8},
                                           Lookup{"aulldiv", std::nullopt}, Lookup{"Missing", std::nullopt},
                                           Lookup{"", std::nullopt}));

TEST(LinkerMap, PublicWinsOverAStaticOfTheSameName) {
  const std::string text = std::string(kSample) + " 0001:00000010       _Table      0000000000400230     b.obj\n";
  const auto map = LinkerMap::parse(text);
  EXPECT_EQ(map.rva("Table"), 0x2A0u);
}

TEST(LinkerMap, StaticsOfOneNameAtTwoAddressesAreAmbiguous) {
  const std::string text = std::string(kSample) + " 0001:00000010       _Guid      0000000000400230     b.obj\n";
  const auto map = LinkerMap::parse(text);
  EXPECT_THROW(map.rva("Guid"), MapError);
  const std::string same = std::string(kSample) + " 0002:00000008       _Guid      00000000004002a8     b.obj\n";
  EXPECT_EQ(LinkerMap::parse(same).rva("Guid"), 0x2A8u);
}

struct BadMap {
  const char* name;
  std::string text;
  const char* message;
};

class LinkerMapRejects : public ::testing::TestWithParam<BadMap> {};

TEST_P(LinkerMapRejects, NamingTheLine) {
  try {
    LinkerMap::parse(GetParam().text);
    FAIL() << "accepted";
  } catch (const MapError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LinkerMapRejects,
    ::testing::Values(
        BadMap{"NoPreferredAddress", replaced(kSample, "Preferred load address is 0000000000400000", ""),
               "symbols before the preferred load address"},
        BadMap{"Empty", "", "Preferred load address"},
        BadMap{"BadPreferredAddress", replaced(kSample, "0000000000400000", "00000000004zz000"),
               "line 5: malformed preferred load address"},
        BadMap{"BadSectionOffset", replaced(kSample, "0001:0000003b       _Zelk", "0001:0000g03b       _Zelk"),
               "line 14: malformed symbol line"},
        BadMap{"BadValue", replaced(kSample, "000000000040025b", "00000000004002x5b"), "line 14"},
        BadMap{"ValueTooLong", replaced(kSample, "000000000040025b", "00000000000000040025b"), "line 14"},
        BadMap{"MissingValue", replaced(kSample, "000000000040025b     a.obj", ""), "line 14"},
        BadMap{"BadEntry", replaced(kSample, "entry point at         0001:0000003b", "entry point at         x"),
               "malformed entry point"},
        BadMap{"BadStatic", replaced(kSample, "0002:00000008", "0002-00000008"), "line 21"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkerMap, FromFileNamesAMissingFile) {
  try {
    LinkerMap::fromFile("/nonexistent/x.map");
    FAIL() << "no exception";
  } catch (const MapError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/x.map"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelkformat
