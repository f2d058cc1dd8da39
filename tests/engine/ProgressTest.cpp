// The engines' progress observer: what a caller hears while testing, extracting, adding and
// deleting, and that listing stays silent.

#include "EngineTestSupport.h"
#include "ZipBytes.h"

#include <algorithm>

namespace dv::test {
namespace {

// One progress call's four counts, kept in the order Hear receives them.
struct TReport {
  std::uint64_t EntriesDone, EntriesTotal, BytesDone, BytesTotal;
};

struct TProgressLog {
  std::vector<TReport> Reports;
  // Observer carries this log's address as its context, so a copy of the log would still send its
  // reports to the original.
  TEngineProgress Observer{&TProgressLog::Hear, this};

  // Casts the context back to its log and appends one report per call, so Reports holds every call
  // in the order heard.
  static void Hear(void* context, std::uint64_t entriesDone, std::uint64_t entriesTotal, std::uint64_t bytesDone,
                   std::uint64_t bytesTotal) {
    static_cast<TProgressLog*>(context)->Reports.push_back({entriesDone, entriesTotal, bytesDone, bytesTotal});
  }
};

// Never back, never past the totals, which stay put, and all done at the end.
void ExpectSteadyToTheEnd(const std::vector<TReport>& reports, std::uint64_t entries) {
  // Stops at once on an empty log, since the checks on the last report below need at least one.
  ASSERT_FALSE(reports.empty());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const TReport& now = reports[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(now.EntriesTotal, entries);
    EXPECT_LE(now.EntriesDone, now.EntriesTotal);
    EXPECT_LE(now.BytesDone, now.BytesTotal);
    // Compared against the first report, so the byte total must stay fixed for the whole run.
    EXPECT_EQ(now.BytesTotal, reports.front().BytesTotal);
    if (i > 0) {
      EXPECT_GE(now.EntriesDone, reports[i - 1].EntriesDone);
      EXPECT_GE(now.BytesDone, reports[i - 1].BytesDone);
    }
  }
  EXPECT_EQ(reports.back().EntriesDone, entries);
  EXPECT_EQ(reports.back().BytesDone, reports.back().BytesTotal);
  // A nonzero total keeps the done-equals-total check from passing with both at zero.
  EXPECT_GT(reports.back().BytesTotal, 0u);
}

class Progress : public ::testing::Test {
protected:
  TScratch Scratch;
  std::string Archive = Scratch / "p.zip";
  static constexpr int Entries = 40;

  void SetUp() override {
    std::vector<TEntryRecipe> entries;
    for (int i = 0; i < Entries; ++i) {
      TEntryRecipe entry;
      entry.Name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
      entry.Data = std::string(100 + 37 * i, static_cast<char>('a' + i % 26));
      entries.push_back(entry);
    }
    WriteText(Archive, MakeZipBytes(entries));
  }
};

TEST_F(Progress, TestingAndExtractingReportEveryEntryUpToTheTotals) {
  struct Row {
    const char* What;
    TUnzipOptions Options;
    std::vector<std::string> Includes;
    std::uint64_t Expected;
  } rows[] = {
      {"test", TestOptions(Archive), {}, Entries},
      {"extract", ExtractOptions(Archive, Scratch / "out"), {}, Entries},
      {"test of the names given", TestOptions(Archive), {"d1/*"}, Entries / 4},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.What);
    TProgressLog log;
    ASSERT_EQ(PK_OK, Unzip(row.Options, row.Includes, {}, &log.Observer));
    ExpectSteadyToTheEnd(log.Reports, row.Expected);
  }
}

TEST_F(Progress, ListingReportsNothing) {
  TProgressLog log;
  ASSERT_EQ(PK_OK, Unzip(ListOptions(Archive), {}, {}, &log.Observer));
  EXPECT_TRUE(log.Reports.empty());
}

TEST_F(Progress, AddingAndDeletingReportTheNewArchivesEntries) {
  for (int i = 0; i < 10; ++i) WriteText(Scratch / ("add" + std::to_string(i) + ".txt"), std::string(5000, 'x'));
  TZipOptions add = AddOptions('6');
  TProgressLog adding;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back(Scratch / ("add" + std::to_string(i) + ".txt"));
  ASSERT_EQ(ZE_OK, Zip(add, Archive, names, &adding.Observer));
  // The totals count the whole new archive: 40 entries already there plus 10 added, 50.
  ExpectSteadyToTheEnd(adding.Reports, Entries + 10);

  TProgressLog deleting;
  ASSERT_EQ(ZE_OK, Zip(DeleteOptions(), Archive, {"d0/*"}, &deleting.Observer));
  ExpectSteadyToTheEnd(deleting.Reports, Entries + 10 - Entries / 4);
}

} // namespace
} // namespace dv::test
