#include "apk/identify.h"

#include "apk/sha256.h"
#include "apk/zip_reader.h"

namespace apk {

std::string library_path(const GameSpec &spec)
{
    return "lib/armeabi-v7a/lib" + spec.library + ".so";
}

Identification identify(ZipReader &reader, const std::vector<GameSpec> &specs)
{
    Identification answer;
    for (const GameSpec &spec : specs) {
        const std::string path = library_path(spec);
        if (!reader.find(path))
            continue;
        // Several specs may name the same library; each reads it afresh, so a
        // spec never depends on what an earlier one left behind.
        const std::optional<std::vector<unsigned char>> bytes = reader.read(path);
        if (!bytes)
            continue;
        answer.sha256 = sha256_hex(bytes->data(), bytes->size());
        answer.library_found = true;
        if (answer.sha256 == spec.sha256) {
            answer.game = &spec;
            break;
        }
    }
    return answer;
}

} // namespace apk
