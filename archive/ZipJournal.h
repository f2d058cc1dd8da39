#pragma once
// The journal of an in-place patch: every place the patch overwrites, with its old and its
// new bytes, written durably beside the archive before the first byte of it changes, so
// that a patch cut short (a kill, a crash) is undone by the next operation on the archive.
//
// Layout: "DVZIPJ1\n", the archive's size (8 bytes), the number of places (8), then per place
// its offset (8), its length (4), the old bytes and the new bytes; last a CRC-32 of
// everything before it (4). Without a matching CRC the journal was cut short while being
// written, before the first byte of the archive was patched.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dv {

class TRenameJournal {
public:
  explicit TRenameJournal(std::uint64_t archiveSize);

  // A place to patch; its old and new bytes have one length.
  void Add(std::uint64_t offset, std::string_view old, std::string_view now);
  std::size_t Count() const noexcept { return FPlaces.size(); }
  // Writes the bytes of places [first, last) into `fd`: the new ones, or the old ones back.
  bool Write(int fd, std::size_t first, std::size_t last, bool restore) const;

  // Writes the journal durably under `name`; false when it may not be on the disk (then it
  // is not there at all).
  bool Save(const std::string& name);

private:
  struct TPlace {
    std::uint64_t Offset = 0;
    std::size_t At = 0; // of the old bytes in the journal; the new ones follow
    std::uint32_t Length = 0;
  };
  friend bool RollBackJournal(int, const std::string&, const std::string&,
                              const std::function<void(const std::string&)>&);
  bool Parse(std::uint64_t& archiveSize);

  std::string FBytes;
  std::vector<TPlace> FPlaces;
};

// Puts the old bytes of a complete journal back into the archive that `fd` reads (the
// caller holds its lock) and removes the journal. A journal that does not fit the archive
// (the archive was replaced since) is removed without touching the archive; what is not a
// journal of ours is left alone. True when the archive was restored.
bool RollBackJournal(int fd, const std::string& archiveName, const std::string& journal,
                     const std::function<void(const std::string&)>& say);

} // namespace dv
