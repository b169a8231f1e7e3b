// The game catalogue of a game source tree and the check of a user's APK
// against it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace builder {

// One supported game as games/<id>/game.json describes it.
struct Game {
    QString id;       // folder name under games/, never empty
    QString title;
    QString version;  // e.g. "1.4.0 (Android)"
    QString package;
    QString library;  // base name of lib/armeabi-v7a/lib<library>.so
    QString sha256;   // lowercase hex digest of that library's bytes
};

// The games of the source tree at `source`, in case-sensitive folder-name
// order. Never fails: folders without a readable game.json are left out.
QList<Game> load_games(const QString& source);

// The catalogue entry whose game the APK at `path` holds. On refusal returns
// nothing and puts a user-facing sentence into `error`; on success `error`
// is left as it was.
std::optional<Game> identify_apk(const QString& path, const QList<Game>& games,
                                 QString& error);

// The PNG bytes of the APK's largest launcher icon; empty when there is none
// or it cannot be read.
QByteArray apk_icon(const QString& path);

} // namespace builder
