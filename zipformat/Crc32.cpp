#include "zipformat/Crc32.h"

#include <isa-l/crc.h>

namespace dv::zip {

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  // ISA-L's is the fastest at hand; it takes and gives the CRC as the zip format keeps it.
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

} // namespace dv::zip
