// Where the game source tree, the cache, the logs and the builder's own data
// live, and the mirror of the source tree inside the cache.
#pragma once

#include <QString>
#include <QtGlobal>

namespace builder {

// The game source tree next to the executable, else the one compiled in.
// Never empty.
QString source_dir();

// An SDL 3 kit shipped next to the executable, or empty.
QString sdl3_kit_dir();

// The data root moves the cache, the logs and the builder data below one
// folder. Set it, if at all, before any other thread starts.
void set_data_root(const QString& root);  // stored absolute and cleaned
QString data_root();                      // empty when not set

// Overrides the cache folder itself; stored unchanged.
void set_cache_dir(const QString& folder);

QString cache_dir();
QString log_dir();
QString data_dir();

// Hooks for a builder that runs from an unpacked copy of itself. This
// platform never unpacks: the folder is empty and the others do nothing.
QString unpacked_app_dir();
void remove_unpacked_app();
void finish_unpacked_app_removal();

// Brings cache_dir() + "/source" up to date with the source tree, rewriting
// only files whose bytes differ and removing stale ones. A link found in the
// mirror where the source has a file or folder is replaced by copies, never
// followed. Returns the mirror folder, or empty with a user-facing sentence
// in `error`.
QString sync_sources(QString& error);

// Bytes in the regular files below `folder`; links are not followed.
qint64 tree_size(const QString& folder);

// "2.0 GiB" from 0.1 GiB upwards, else whole MiB such as "100 MiB".
QString format_size(qint64 bytes);

} // namespace builder
