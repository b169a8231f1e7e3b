// The launcher icons of an APK, found through its binary manifest and its
// resource table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apk/zip_reader.h"

namespace apk {

struct AppIcon {
    std::string path;            // PNG entry name as the resource table gives it
    std::uint16_t density = 0;   // 0 when the configuration names none
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Every PNG that the manifest's application icon resolves to, largest pixel
// area first; icons of equal area keep their order in the resource table.
// Never fails: damaged or missing data gives fewer icons, down to none.
std::vector<AppIcon> app_icons(ZipReader &reader);

} // namespace apk
