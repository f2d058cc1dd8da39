/*
 * Maps each verdict to its kind and its words through one table. RowOf looks up a verdict's row,
 * KindOf reads the kind from it, and FindingText fills the row's text with the finding's figures.
 * FindingSentence prefers the row's classic message and otherwise makes a sentence of that phrase.
 */
#include "zipformat/ZipVerdicts.h"

#include <iterator>

namespace dv::zip {
namespace {

// One table row: the kind decides whether the archive, the whole reading or one entry is refused,
// and Classic, when set, replaces the generated sentence outright.
struct TVerdictRow {
  TVerdict Verdict;
  TVerdictKind Kind;
  // %1 and %2 stand for the finding's figures, %s for its detail.
  const char* Text;
  // The directory editor's own message where it has always had one.
  const char* Classic = nullptr;
};

// Rows are found by search, not by index, so their order need not follow the enum's; for a verdict
// listed twice, the first row wins.
constexpr TVerdictRow Rows[] = {
    {TVerdict::Sound, TVerdictKind::Sound, ""},
    {TVerdict::NoEndRecord, TVerdictKind::Refusal, "no end record found", "Not a zip file."},
    {TVerdict::Spanned, TVerdictKind::Refusal, "a volume of a spanned archive", "Spanned archive. (Skipped)"},
    {TVerdict::Zip64EndDamaged, TVerdictKind::Refusal, "the zip64 end record is missing or damaged"},
    {TVerdict::DirectoryOutsideFile, TVerdictKind::Refusal,
     "the central directory's offset and size do not lead to the end record"},
    {TVerdict::NoDirectory, TVerdictKind::Refusal, "no central directory where the end record says",
     "Wrong Central Header signature."},
    {TVerdict::DirectoryBroken, TVerdictKind::Refusal,
     "the central directory breaks off after %1 of the %2 records its end record counts",
     "Wrong Central Header signature."},
    {TVerdict::UnconfirmedShift, TVerdictKind::Refusal, "no local header where the central directory's offsets point"},
    {TVerdict::SearchExhausted, TVerdictKind::Refusal,
     "too many end records that lead to different directories to search them all"},
    {TVerdict::CountDisagrees, TVerdictKind::Warning, "the end record counts %1 entries, the directory holds %2"},
    {TVerdict::SizeDisagrees, TVerdictKind::Warning,
     "the end record gives the central directory %1 bytes, its records take %2"},
    {TVerdict::GapBeforeEndRecord, TVerdictKind::Warning, "%1 bytes lie between the central directory and the end record"},
    {TVerdict::OffsetDisagrees, TVerdictKind::Warning,
     "the end record places the central directory at %1, it lies at %2"},
    {TVerdict::Zip64EndSizeDisagrees, TVerdictKind::Warning,
     "the zip64 end record's size disagrees with where its locator stands"},
    {TVerdict::Zip64LocatorDisagrees, TVerdictKind::Warning,
     "the zip64 end locator places the zip64 end record at %1, it lies at %2"},
    {TVerdict::EndRecordsDisagree, TVerdictKind::Warning,
     "the end record and the zip64 end record disagree; the zip64 end record is read"},
    {TVerdict::ExtraBytesInFront, TVerdictKind::Warning, "%1 extra bytes at beginning or within zipfile"},
    {TVerdict::CommentPastEnd, TVerdictKind::Warning, "the comment length runs past the end of the file"},
    {TVerdict::Zip64ValueMissing, TVerdictKind::BadEntry, "a zip64 size or offset is missing from its extra field"},
    {TVerdict::HeaderPastDirectory, TVerdictKind::BadEntry,
     "bad offset: its local header would lie in the directory or past it"},
    {TVerdict::NoLocalHeader, TVerdictKind::BadEntry, "no local header where the directory says",
     "Wrong Local Header signature."},
    {TVerdict::LocalHeaderCut, TVerdictKind::BadEntry, "local header cut short"},
    {TVerdict::LocalNameDiffers, TVerdictKind::BadEntry, "local name %s differs from the directory's"},
    {TVerdict::MethodDiffers, TVerdictKind::BadEntry, "compression method differs"},
    {TVerdict::CrcDiffers, TVerdictKind::BadEntry, "CRC differs"},
    {TVerdict::CompressedSizeDiffers, TVerdictKind::BadEntry, "compressed size differs"},
    {TVerdict::SizeDiffers, TVerdictKind::BadEntry, "size differs"},
    {TVerdict::DataRunsIntoDirectory, TVerdictKind::BadEntry, "its data runs into the directory"},
    {TVerdict::DataOverlaps, TVerdictKind::BadEntry, "its data overlaps another entry's (possible zip bomb)"},
};

// Linear scan over the table. A verdict with no row falls back to Rows[0], so it reads as Sound
// with empty text instead of failing.
const TVerdictRow& RowOf(TVerdict verdict) noexcept {
  for (const TVerdictRow& row : Rows)
    if (row.Verdict == verdict) return row;
  return Rows[0];
}

} // namespace

TVerdictKind KindOf(TVerdict verdict) noexcept { return RowOf(verdict).Kind; }

std::string FindingSentence(const TFinding& finding) {
  // A classic message drops the figures: DirectoryBroken with A=4, B=9 still yields just "Wrong
  // Central Header signature."
  if (const char* classic = RowOf(finding.Verdict).Classic) return classic;
  std::string text = FindingText(finding);
  // Only an ASCII lowercase first letter is raised. A phrase opening with a figure stays as it is,
  // so ExtraBytesInFront with A=12 gives "12 extra bytes at beginning or within zipfile."
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text + ".";
}

std::string FindingText(const TFinding& finding) {
  std::string text;
  for (const char* p = RowOf(finding.Verdict).Text; *p; ++p) {
    // %1 takes A, %2 takes B and %s takes Detail. A '%' before any other character, including the
    // final terminator, is copied literally. CountDisagrees with A=2, B=3 gives "the end record
    // counts 2 entries, the directory holds 3".
    if (p[0] == '%' && (p[1] == '1' || p[1] == '2' || p[1] == 's')) {
      text += p[1] == 's' ? finding.Detail : std::to_string(p[1] == '1' ? finding.A : finding.B);
      // Skips the placeholder's letter; the loop's own increment then moves past it.
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

} // namespace dv::zip
