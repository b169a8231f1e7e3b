// Where stand-alone builds of a game kept its saves before the outside
// launcher's data root took them over.
#pragma once

#include <QString>

namespace builder::platform {

// "Library/Application Support/hurlwing/<id>" in the user's home folder. The
// same path below the home folder on every system, so that saves carried over
// from another computer with the home folder are found too.
QString old_saves_dir(const QString &id);

} // namespace builder::platform
