// The pinned build tools: their table, the verified download of one URL into
// one file, and the tool cache that holds them unpacked under a marker.
#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>

namespace builder {

// One pinned download. The table's rows live from program start to exit;
// download_for() hands out pointers to them.
struct Download {
    QString name;    // display name in status lines and messages
    QString url;     // full HTTPS URL of the archive
    QString sha256;  // 64 lowercase hex digits
    qint64 size = 0; // progress total when the server sends no length, and
                     // the download's weight in the time estimate
    QString folder;  // install folder below the cache's "/tools/"
};

// The build tools; the values index the pinned table.
enum class Tool : int {
    cmake = 0,
    ninja = 1,
    compiler = 2,     // no download on this platform
    compiler_alt = 3, // no download on this platform
    android_ndk = 4,
    android_build_tools = 5,
    android_platform = 6,
    android_platform_tools = 7,
    java = 8,
};

// What every download is handed. The callbacks run synchronously on the
// downloading thread and may be empty.
struct FetchContext {
    const std::atomic<bool>* cancel = nullptr; // read, never written here
    std::function<void(qint64 received, qint64 total)> progress;
    std::function<void(const QString& line)> status;
};

// The pinned download of `tool`, or null when it has none here.
const Download* download_for(Tool tool);

// Makes download_for(tool) give `replacement` instead of the pinned row, or
// the pinned row again when it is null. `replacement` must outlive its use.
// Lets a local server stand in for the real ones; set it, if at all, before
// any other thread starts.
void replace_download(Tool tool, const Download* replacement);

// cache_dir() + "/tools/" + the download's folder.
QString tool_dir(const Download& d);

// The tool folder when its marker holds the download's digest, else empty.
// Never touches the network.
QString cached(const Download& d);

// Downloads `url` into `dest` through `dest` + ".part", hashing the bytes as
// they arrive. True when `dest` holds the complete transfer and, unless
// `sha256` is empty, its digest equals `sha256`; else false with a sentence
// for the user in `error` and no ".part" left behind. `size` is the progress
// total when the server sends no length; `name` names the download in
// messages.
bool download_checked(const QString& url, const QString& sha256, qint64 size,
                      const QString& name, const QString& dest, const FetchContext& ctx,
                      QString& error);

// The tool folder of `d`, downloading, verifying and unpacking it first when
// cached() does not vouch for it; empty with `error` set on failure.
QString fetch(const Download& d, const FetchContext& ctx, QString& error);

} // namespace builder
