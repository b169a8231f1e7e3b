// Installation and export of a finished game for this computer: an
// application bundle (in the user's Applications folder or a chosen folder)
// or a plain game folder for the outside launcher.
#pragma once

#include "builder/catalogue.h"

#include <QString>

#include <functional>

namespace builder {

// A finished build handed to installation or export.
struct BuiltGame {
    Game game;
    QString executable; // the built game executable
    QString data_dir;   // holds the game's "lib" and "assets" folders and "icon.png"
};

// Writes the bundle into the Applications folder. Returns the bundle's path,
// or empty with `error` set.
QString install(const BuiltGame& game, QString& error);

// Writes the bundle into `folder` (created when missing). Returns the
// bundle's path, or empty with `error` set.
QString export_portable(const BuiltGame& game, const QString& folder, QString& error);

// Copies the executable and the game data (as "game") into `folder`; other
// files there stay. The two are replaced together: on false `error` is set
// and the folder keeps the executable and data it had. Should one of them
// have been moved aside and something else have taken its place meanwhile,
// it is kept in a hidden folder inside `folder`, which `error` names.
bool export_folder(const BuiltGame& game, const QString& folder, QString& error);

// Copies the file `source` to `target` so that an existing `target` is
// replaced only once the copy is complete: a failed copy leaves the old file
// as it was. Missing parent folders are created; the source's permissions are
// kept. For results saved over a file the user already has.
bool replace_file(const QString& source, const QString& target);

// Asked before each rename that the functions above make; a false answer
// fails that rename as a refusing file system would. Unset in the program:
// tests set it to fail a step that the file system will not fail on demand.
extern std::function<bool(const QString& from, const QString& to)> rename_allowed;

} // namespace builder
