/*
 * Removes a link or file directly and a real folder recursively; a path where nothing exists
 * counts as removed.
 */
#include "builder/remove_tree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace builder {

bool remove_tree(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || (info.exists() && !info.isDir()))
        return QFile::remove(path);
    if (!info.exists())
        return true;
    return QDir(path).removeRecursively();
}

} // namespace builder
