#include "engine/ZipEngine.h"
extern "C" int32_t Wiz_SingleEntryUnzip(int32_t, const char* const*, int32_t, const char* const*,
                                        const TUnzipOptions*, TUnzipCallbacks*) { return PK_PARAM; }
