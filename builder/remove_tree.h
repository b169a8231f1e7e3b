// Removal of whatever stands at a path in the builder's own folders.
#pragma once

#include <QString>

namespace builder {

// Removes the file, link or folder tree at `path`. A link is removed itself,
// never followed, so a link planted where a folder was expected cannot make
// this empty the folder it points to. True when nothing stands there after.
bool remove_tree(const QString& path);

} // namespace builder
