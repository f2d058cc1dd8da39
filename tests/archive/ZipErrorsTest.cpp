// Engine result codes to archive exceptions, row by row of both tables.

#include "ArchiveTestSupport.h"

#include "archive/ZipErrors.h"

#include <typeinfo>

namespace dv::test {
namespace {

// One row of the zip table: the engine code, the exception type expected (null when nothing is
// raised) and its message.
struct TMappingCase {
  std::int32_t Code;
  const std::type_info* Class; // null: no exception
  const char* Message;
};

// The unknown-code message with the degree sign of a UTF-8 system.
std::string Unknown(std::int32_t code) { return "Unknown error n\xC2\xB0 " + std::to_string(code); }

// Runs the call and checks the row. When nothing is thrown, the row must expect nothing. When an
// EArchiveException is thrown, its exact type (a subclass fails the typeid check), its message and
// both names must match. A null message stands for the unknown-code text of the row's code. An
// exception of any other type escapes to the framework.
void ExpectRaised(const std::function<void()>& call, const TMappingCase& c) {
  try {
    call();
    EXPECT_EQ(c.Class, nullptr) << "nothing raised";
  } catch (const EArchiveException& e) {
    // ASSERT returns from ExpectRaised here, so the type comparison below never dereferences a
    // null pointer.
    ASSERT_NE(c.Class, nullptr) << "raised " << typeid(e).name();
    EXPECT_EQ(typeid(e), *c.Class) << typeid(e).name();
    EXPECT_EQ(e.Message(), c.Message != nullptr ? std::string(c.Message) : Unknown(c.Code));
    EXPECT_EQ(e.ArchiveName, "the archive.zip");
    EXPECT_EQ(e.FileName, "dir/entry[1].txt");
  }
}

class ZipResult : public ::testing::TestWithParam<TMappingCase> {};

TEST_P(ZipResult, MapsToItsClassAndMessage) {
  const auto& c = GetParam();
  // Both names are passed explicitly and must come back unchanged in the exception.
  ExpectRaised([&] { CheckZipResult(c.Code, "the archive.zip", "dir/entry[1].txt"); }, c);
}

// A null message stands for the unknown-code message.
INSTANTIATE_TEST_SUITE_P(Table, ZipResult,
                         ::testing::Values(TMappingCase{0, nullptr, ""},
                                           TMappingCase{1, &typeid(ESystemError), nullptr},
                                           TMappingCase{2, &typeid(EZE_EOF), "Unexpected EOF"},
                                           TMappingCase{3, &typeid(EZE_FORM), "Zip file structure invalid"},
                                           TMappingCase{4, &typeid(EZE_MEM), "Out of memory"},
                                           TMappingCase{5, &typeid(EZE_LOGIC), "Internal logic error"},
                                           TMappingCase{6, &typeid(EZE_BIG), "Entry too large to split"},
                                           TMappingCase{7, &typeid(EZE_NOTE), "Invalid comment format"},
                                           TMappingCase{8, &typeid(EZE_TEST), "Zip file invalid or could not spawn unzip"},
                                           TMappingCase{9, &typeid(EZE_ABORT), "Interrupted"},
                                           TMappingCase{10, &typeid(EZE_TEMP), "Temporary file failure"},
                                           TMappingCase{11, &typeid(EZE_READ), "Input file read failure"},
                                           TMappingCase{12, &typeid(EZE_NONE), "Nothing to do"},
                                           TMappingCase{13, &typeid(EZE_NAME), "Missing or empty zip file"},
                                           TMappingCase{14, &typeid(EZE_WRITE), "Output file write failure"},
                                           TMappingCase{15, &typeid(EZE_CREAT), "Could not create output file"},
                                           TMappingCase{16, &typeid(EZE_PARMS), "Invalid command arguments"},
                                           TMappingCase{17, &typeid(ESystemError), nullptr},
                                           TMappingCase{18, &typeid(EZE_OPEN), "File not found or no read permission"},
                                           TMappingCase{19, &typeid(ESystemError), nullptr},
                                           TMappingCase{100, &typeid(ESystemError), nullptr},
                                           TMappingCase{-1, &typeid(ESystemError), nullptr},
                                           TMappingCase{INT32_MIN, &typeid(ESystemError), nullptr}),
                         [](const auto& info) {
                           // Test names cannot hold "-", so a negative code becomes "minus"
                           // followed by its magnitude. The code is widened to 64 bits first
                           // because negating INT32_MIN in 32 bits overflows. INT32_MIN gives
                           // "minus2147483648".
                           return info.param.Code < 0 ? "minus" + std::to_string(-(std::int64_t)info.param.Code)
                                                      : std::to_string(info.param.Code);
                         });

// One row of the unzip table, with the expected type for each setting of the strict argument. The
// message is shared by both.
struct TUnzipCase {
  std::int32_t Code;
  const std::type_info* Loose;  // class when not strict, null: none
  const std::type_info* Strict; // class when strict, null: none
  const char* Message;
};

class UnzipResult : public ::testing::TestWithParam<TUnzipCase> {};

// Each code is checked twice, first not strict and then strict.
TEST_P(UnzipResult, MapsToItsClassAndMessageStrictOrNot) {
  const auto& c = GetParam();
  {
    SCOPED_TRACE("not strict");
    ExpectRaised([&] { CheckUnzipResult(c.Code, false, "the archive.zip", "dir/entry[1].txt"); },
                 {c.Code, c.Loose, c.Message});
  }
  {
    SCOPED_TRACE("strict");
    ExpectRaised([&] { CheckUnzipResult(c.Code, true, "the archive.zip", "dir/entry[1].txt"); },
                 {c.Code, c.Strict, c.Message});
  }
}

// Codes 0 and 1 never raise. Codes 2, 3, 9 and 51 raise only when strict. Every other code raises
// the same type either way. Codes without an entry, such as 8, 12 or 101, give ESystemError with
// the unknown-code text.
INSTANTIATE_TEST_SUITE_P(
    Table, UnzipResult,
    ::testing::Values(TUnzipCase{0, nullptr, nullptr, ""}, TUnzipCase{1, nullptr, nullptr, ""},
                      TUnzipCase{2, nullptr, &typeid(EPK_ERR), "Errors in zipfile"},
                      TUnzipCase{3, nullptr, &typeid(EPK_BADERR), "Severes errors in zipfile"},
                      TUnzipCase{4, &typeid(EPK_MEM), &typeid(EPK_MEM), "Out of memory"},
                      TUnzipCase{5, &typeid(EPK_MEM2), &typeid(EPK_MEM2), "Out of memory"},
                      TUnzipCase{6, &typeid(EPK_MEM3), &typeid(EPK_MEM3), "Out of memory"},
                      TUnzipCase{7, &typeid(EPK_MEM4), &typeid(EPK_MEM4), "Out of memory"},
                      TUnzipCase{8, &typeid(ESystemError), &typeid(ESystemError), nullptr},
                      TUnzipCase{9, nullptr, &typeid(EPK_NOZIP), "Probably not a zip"},
                      TUnzipCase{10, &typeid(EPK_PARAM), &typeid(EPK_PARAM), "Invalid command arguments"},
                      TUnzipCase{11, &typeid(EPK_FIND), &typeid(EPK_FIND), "File Not Found."},
                      TUnzipCase{12, &typeid(ESystemError), &typeid(ESystemError), nullptr},
                      TUnzipCase{49, &typeid(ESystemError), &typeid(ESystemError), nullptr},
                      TUnzipCase{50, &typeid(EPK_DISK), &typeid(EPK_DISK), "Disk full"},
                      TUnzipCase{51, nullptr, &typeid(EPK_EOF), "Unexpected EOF"},
                      TUnzipCase{52, &typeid(ESystemError), &typeid(ESystemError), nullptr},
                      TUnzipCase{80, &typeid(ESystemError), &typeid(ESystemError), nullptr},
                      TUnzipCase{99, &typeid(ESystemError), &typeid(ESystemError), nullptr},
                      TUnzipCase{100, &typeid(EFileNotFound), &typeid(EFileNotFound), "File Not Found."},
                      TUnzipCase{101, &typeid(ESystemError), &typeid(ESystemError), nullptr},
                      TUnzipCase{-1, &typeid(ESystemError), &typeid(ESystemError), nullptr}),
    [](const auto& info) {
      // The only negative code in this table is -1.
      return info.param.Code < 0 ? "minus" + std::to_string(-info.param.Code) : std::to_string(info.param.Code);
    });

// The ids run without a gap from 65232 to 65242, eleven in all. The neighbours 65231 and 65243
// give an empty string.
TEST(ZipStrings, TheTableHoldsTheElevenMessagesByTheirIds) {
  const std::pair<int, const char*> table[] = {
      {65232, "Zip file structure invalid"}, {65233, "Nothing to do"},
      {65234, "Missing or empty zip file"},  {65235, "Invalid command arguments"},
      {65236, "Out of memory"},              {65237, "File Not Found."},
      {65238, "Disk full"},                  {65239, "Errors in zipfile"},
      {65240, "Severes errors in zipfile"},  {65241, "Probably not a zip"},
      {65242, "Unexpected EOF"},
  };
  for (const auto& [id, text] : table) {
    SCOPED_TRACE(id);
    EXPECT_EQ(LoadZipString(id), text);
  }
  EXPECT_EQ(LoadZipString(65231), "");
  EXPECT_EQ(LoadZipString(65243), "");
}

// The back end's overloads take no names. The exception gets whatever CurrentArchive and
// CurrentEntry hold at the moment of the call.
TEST(ZipResultOfBackEnd, CarriesTheNamesCurrentAtTheRaise) {
  TGlobalZipScope zip;
  CurrentArchive = "first.zip";
  CurrentEntry = "";
  try {
    // Code 100 raises even when not strict, so the empty CurrentEntry shows up as an empty
    // FileName.
    GlobalZip->CheckUnzipResult(100, false);
    FAIL();
  } catch (const EFileNotFound& e) {
    EXPECT_EQ(e.ArchiveName, "first.zip");
    EXPECT_EQ(e.FileName, "");
  }
  // Changing the names between calls changes what the next exception carries.
  CurrentArchive = "second.zip";
  CurrentEntry = "x/y.txt";
  try {
    // Code 18 maps to EZE_OPEN.
    GlobalZip->CheckZipResult(18);
    FAIL();
  } catch (const EZE_OPEN& e) {
    EXPECT_EQ(e.ArchiveName, "second.zip");
    EXPECT_EQ(e.FileName, "x/y.txt");
  }
}

} // namespace
} // namespace dv::test
