#include "engine/ZipEngine.h"
extern "C" int32_t ZpInit(const TZipCallbacks*) { return 1; }
extern "C" int32_t ZpSetOptions(const TZipOptions*) { return 1; }
extern "C" int32_t ZpArchive(int32_t, const char*, const char* const*) { return ZE_LOGIC; }
