// The format-neutral model: item names, the list that shares rather than owns its items,
// and the base archive whose operations do nothing.

#include "ArchiveTestSupport.h"

#include <stdexcept>

namespace dv::test {
namespace {

// An empty Path does not count as the root: it still gets the delimiter, so "" + "a.txt" gives
// "/a.txt", while "/" + "a.txt" gives the bare "a.txt".
TEST(ArchiveItem, FullNameJoinsPathAndName) {
  struct Case {
    const char* Path;
    const char* Name;
    const char* FullName;
  } cases[] = {
      {"/", "a.txt", "a.txt"},
      {"dir/sub/", "a.txt", "dir/sub/a.txt"},
      {"dir", "a.txt", "dir/a.txt"},        // a trailing delimiter is ensured
      {"dir/", "", "dir/"},                 // a folder entry
      {"", "a.txt", "/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + " + " + c.Name);
    // A fresh item for each case, so no Path or Name carries over from the one before.
    TArchiveItem item;
    item.Path = c.Path;
    item.Name = c.Name;
    EXPECT_EQ(item.FullName(), c.FullName);
  }
}

// Items is bounds-checked: index 0 of an empty list, the index one past the last item, and
// static_cast<size_t>(-1), which wraps to the largest index, all throw std::out_of_range. The
// reference it returns is the stored item itself, so the write through it is seen by the next
// read.
TEST(ArchiveItems, ItemsOutsideTheListRaiseTheListsOwnError) {
  TArchiveItems items;
  EXPECT_THROW(items.Items(0), std::out_of_range);
  items.Add(std::make_shared<TArchiveItem>());
  items.Items(0).Name = "x";
  EXPECT_EQ(items.Items(0).Name, "x");
  EXPECT_THROW(items.Items(1), std::out_of_range);
  EXPECT_THROW(items.Items(static_cast<std::size_t>(-1)), std::out_of_range);
}

// The list holds a shared reference: once it is gone, use_count drops back to 1 and the item lives
// on, unchanged, with its outside holder.
TEST(ArchiveItems, DroppingTheListLeavesItemsItsHoldersKeep) {
  auto item = std::make_shared<TArchiveItem>();
  item->Name = "kept.txt";
  {
    TArchiveItems items;
    items.Add(item);
    EXPECT_EQ(&items.Items(0), item.get());
  }
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_EQ(item->Name, "kept.txt");
}

// The base class's operations return without throwing even on a file that does not exist; they
// fire neither callback, add nothing to the list, and leave Listing null.
TEST(Archive, BaseOperationsDoNothing) {
  TArchive archive;
  TArchiveItems items;
  TRenameRequests renames;
  int events = 0;
  archive.OnMessage = [&](const std::string&) { ++events; };
  archive.OnTestMessage = [&](const std::string&, const std::string&, const std::string&) { ++events; };
  EXPECT_NO_THROW({
    archive.List("missing.zip", items);
    archive.ExtractFile("missing.zip", "a", "", true);
    archive.AddFile("", "");
    archive.Test("missing.zip");
    archive.RenameEntries("missing.zip", renames, 0);
    archive.RemoveFile("", "");
    archive.CreateEmpty("");
    archive.ExtractAll("missing.zip", "");
    archive.AddFolder("", "");
  });
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(items.Empty());
  EXPECT_EQ(archive.Listing, nullptr);
}

// A name made only of spaces counts as no name: the exception carries the numbered message and
// leaves both ArchiveName and FileName empty.
TEST(ArchiveExceptions, ABlankNameCarriesNoNames) {
  TGlobalZipScope zip;
  try {
    GlobalZip->AddFile("   ", "a.txt");
    FAIL() << "no exception";
  } catch (const ENoFileSpecified& e) {
    EXPECT_EQ(e.Message(), "[1] No filename specified");
    EXPECT_EQ(e.ArchiveName, "");
    EXPECT_EQ(e.FileName, "");
  }
}

} // namespace
} // namespace dv::test
