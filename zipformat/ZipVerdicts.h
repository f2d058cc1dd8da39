#pragma once
// What the zip format unit finds about an archive, as named verdicts. Every reader of a zip
// file (the engines, the directory editor) reaches the same verdict on the same bytes, and
// the words for each live in one table (ZipVerdicts.cpp).

#include <cstdint>
#include <string>
#include <utility>

namespace dv::zip {

enum class TVerdict : std::uint8_t {
  Sound,
  // The archive as a whole cannot be read: no command reads any entry.
  NoEndRecord,
  Spanned,
  Zip64EndDamaged,
  DirectoryOutsideFile,
  NoDirectory,
  DirectoryBroken,
  UnconfirmedShift,
  SearchExhausted,
  // The archive is read whole, every record its directory holds; the disagreement is said.
  CountDisagrees,
  SizeDisagrees,
  GapBeforeEndRecord,
  OffsetDisagrees,
  EndRecordsDisagree,
  Zip64EndSizeDisagrees,
  Zip64LocatorDisagrees,
  ExtraBytesInFront,
  CommentPastEnd,
  // One entry is bad; the others are read.
  Zip64ValueMissing,
  HeaderPastDirectory,
  NoLocalHeader,
  LocalHeaderCut,
  LocalNameDiffers,
  MethodDiffers,
  CrcDiffers,
  CompressedSizeDiffers,
  SizeDiffers,
  DataRunsIntoDirectory,
  DataOverlaps,
};

enum class TVerdictKind : std::uint8_t { Sound, Refusal, Warning, BadEntry };
TVerdictKind KindOf(TVerdict verdict) noexcept;

// A verdict with the figures its text names (counts, sizes, a name).
struct TFinding {
  TFinding(TVerdict verdict = TVerdict::Sound, std::uint64_t a = 0, std::uint64_t b = 0, std::string detail = {})
      : Verdict(verdict), A(a), B(b), Detail(std::move(detail)) {}
  TVerdict Verdict;
  std::uint64_t A, B;
  std::string Detail;
};

// The verdict in words, a phrase without a capital or a full stop, to stand in a line
// after the archive's or the entry's name: "the end record counts 2 entries, the directory
// holds 3".
std::string FindingText(const TFinding& finding);
inline std::string VerdictText(TVerdict verdict) { return FindingText(TFinding{verdict}); }
// The same as a sentence of its own, for a message that stands alone ("Spanned archive.
// (Skipped)" and the directory editor's other messages of old where there is one).
std::string FindingSentence(const TFinding& finding);

} // namespace dv::zip
