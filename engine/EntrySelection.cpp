/*
 * Builds the set of entries an unzip call works on by walking the central directory once, testing
 * each record against the include and exclude patterns, and adding the chosen ones to the totals.
 * Unmatched include names and whether the directory was read to its end come back with the
 * selection.
 */
#include "engine/EntrySelection.h"

#include "engine/Wildcard.h"

#include <cmath>

namespace dv::engine {

TEntryFilter::TEntryFilter(std::vector<std::string> includes, std::vector<std::string> excludes, bool ignoreCase)
    : FIncludes(std::move(includes)), FExcludes(std::move(excludes)), FUsed(FIncludes.size(), false),
      FIgnoreCase(ignoreCase) {}

bool TEntryFilter::Matches(const std::vector<std::string>& patterns, const TEntry& entry,
                           std::vector<bool>* used) const {
  bool any = false;
  // With `used` given, every pattern is tried so that each matching include is marked; without it,
  // the first match ends the loop.
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (WildMatch(patterns[i], entry.Name(), FIgnoreCase) ||
        (entry.Raw() != entry.Name() && WildMatch(patterns[i], entry.Raw(), FIgnoreCase))) {
      any = true;
      if (used) (*used)[i] = true;
      else break;
    }
  }
  return any;
}

bool TEntryFilter::Takes(const TEntry& entry) {
  // An entry no include matches is rejected before the excludes are tried, but an include matched
  // by an entry an exclude then rejects still counts as used.
  return (FIncludes.empty() || Matches(FIncludes, entry, &FUsed)) &&
         (FExcludes.empty() || !Matches(FExcludes, entry, nullptr));
}

std::vector<std::string> TEntryFilter::Unmatched() const {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < FIncludes.size(); ++i)
    if (!FUsed[i]) names.push_back(FIncludes[i]);
  return names;
}

void TSelection::Report(TUnzipCallbacks* callbacks) const {
  if (!callbacks) return;
  callbacks->TotalSize = Clamp32(TotalSize);
  callbacks->TotalSizeComp = Clamp32(TotalCompressed);
  callbacks->NumMembers = Clamp32(Members);
  // The saving in percent, e.g. 200 bytes stored as 50 gives lround(100 × 0.75) = 75; an archive
  // that grew, or is empty, reports 0.
  callbacks->CompFactor = TotalSize > 0 && TotalCompressed <= TotalSize
                              ? static_cast<std::uint32_t>(std::lround(
                                    100.0 * (1.0 - double(TotalCompressed) / double(TotalSize))))
                              : 0;
}

TSelection SelectEntries(zip::TZipSource& source, const zip::TDirectory& directory, TEntryFilter& filter,
                         bool transparent) {
  TSelection selection;
  const bool filtered = filter.Filtered();
  if (filtered) selection.Chosen.reserve(static_cast<std::size_t>(directory.Entries));
  zip::TDirectoryReader reader(source, directory);
  zip::TCentralRecord record;
  while (reader.Next(record)) {
    // Unfiltered calls leave Chosen empty, which TSelection::Takes reads as taking every entry.
    if (filtered) {
      const TEntry entry(record.Index, zip::TEntryRecord::From(record), transparent);
      const bool take = filter.Takes(entry);
      selection.Chosen.push_back(take);
      if (!take) continue;
    }
    selection.Count(record);
  }
  selection.Read = !reader.Failed();
  selection.Unmatched = filter.Unmatched();
  return selection;
}

} // namespace dv::engine
