// The user's folders that results go to.
#pragma once

#include <QString>

namespace builder {

// Where installed games go: "Applications" in the home folder.
QString applications_dir();

// The user's Downloads folder (the standard download location; may be
// empty on a system that has none).
QString downloads_dir();

} // namespace builder
