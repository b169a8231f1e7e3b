#pragma once

#include <string>
#include <vector>

namespace apk {

class ZipReader;

// What identifies one game inside an APK (UTF-8 strings).
struct GameSpec {
    std::string id;
    std::string library; // between "lib" and ".so"
    std::string sha256;  // 64 lowercase hex digits, compared byte for byte
};

struct Identification {
    const GameSpec *game = nullptr; // into the caller's list, or null
    bool library_found = false;     // some listed library was present and readable
    std::string sha256;             // digest of the last library read, or empty
};

// "lib/armeabi-v7a/lib" + library + ".so"
std::string library_path(const GameSpec &spec);

// The first spec, in list order, whose library entry exists in the opened
// archive and hashes to its sha256. Missing or unreadable libraries are
// passed over; the reader's error keeps the reason.
Identification identify(ZipReader &reader, const std::vector<GameSpec> &specs);

} // namespace apk
