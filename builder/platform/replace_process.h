// Handing the process over to a started game: its output goes into a log
// file, and the game's program image replaces this one.
#pragma once

#include <QString>
#include <QStringList>

namespace builder::platform {

// Sends standard output and standard error into `path` (created with mode
// 0644, truncated). Everything buffered so far is flushed first, so that it
// stays out of the file. False, with the output left where it was, when the
// file cannot be opened.
bool redirect_output(const QString &path);

// Replaces the process with `program` (a path, never searched for). The
// program's argument vector is `program` itself followed by `arguments`; it
// inherits this process's environment and working folder. Returns only on
// failure, with the system's text for the error.
QString replace_process(const QString &program, const QStringList &arguments);

} // namespace builder::platform
