// The launcher icons of an APK, found through its binary manifest and its
// resource table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apk/zip_reader.h"

namespace apk {

struct AppIcon {
    // PNG entry name as the resource table gives it, never null. Icons that
    // name the same file share it: a table may name one path thousands of
    // times.
    std::shared_ptr<const std::string> path;
    std::uint16_t density = 0;   // 0 when the configuration names none
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Every PNG that the manifest's application icon resolves to, largest pixel
// area first; icons of equal area keep their order in the resource table.
// Never fails: damaged or missing data gives fewer icons, down to none.
std::vector<AppIcon> app_icons(ZipReader &reader);

} // namespace apk
