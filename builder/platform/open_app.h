// Starts an installed game, as a double click in the file manager would.
#pragma once

#include <QString>

namespace builder::platform {

// Starts the application at `path` detached, from the current working folder:
// for an application bundle ("<name>.app" folder) the executable that its
// Contents/Info.plist names inside Contents/MacOS, else `path` itself when it
// is an executable file. False when there is nothing to start or it would not
// start.
bool open_app(const QString& path);

// The executable inside the bundle `bundle` that open_app starts, or empty
// when its Info.plist names none, or a name that leaves Contents/MacOS.
QString bundle_executable(const QString& bundle);

} // namespace builder::platform
