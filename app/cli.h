// The command-line build: "tossvault-builder --build <apk> [options]" builds
// one game without a window and reports on the standard streams.
#pragma once

#include "builder/catalogue.h"
#include "builder/job.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace builder {

// Written to standard error, followed by a line feed, for a command line that
// this mode cannot read.
inline constexpr char build_usage[] =
    "usage: tossvault-builder --build <apk> [--android | --switch] "
    "[--only <folder|file.apk|file.nro>] [--mods <a,b>|none]";

// True when some argument after the program name is exactly "--build".
// Reads the raw arguments, before any application object exists.
bool is_build_mode(int argc, const char *const *argv);

// The request that `arguments` (program name first) ask for, with the APK and
// output paths made absolute against `working_dir`. Nothing for a command line
// that earns the usage text: an unknown argument, an option missing its value,
// or "--android" together with "--switch".
std::optional<Request> parse_build_arguments(const QStringList &arguments,
                                             const QString &working_dir);

// Finishes a parsed request once its APK is identified as `game`. A Switch
// build is never installed: it is saved to the given output, by default as
// "tossvault-<id>.nro" in `working_dir`.
void complete_request(Request &request, const Game &game, const QString &working_dir);

// One progress line: "%3d %%  %s%s\n", the suffix being "  (~<eta> s left)"
// when `eta` is 0 or more.
QString progress_line(int percent, const QString &status, qint64 eta);

// Turns the job's progress reports into lines: one line per change of the
// whole percentage, so that a new status or time estimate alone prints nothing.
class ProgressLines
{
public:
    // The line to print, or empty when the percentage is the one last printed.
    QString line_for(double fraction, const QString &status, qint64 eta);

private:
    int last_percent = -1;
};

// Asks the application's event loop to end. Safe from any thread, and not
// lost when made before the loop has started: the loop then ends at once.
void request_quit();

// The whole mode: creates its own application object from the process
// arguments and returns the exit code (0 built, 1 APK refused or build
// failed, 2 usage error).
int run_build_mode(int &argc, char **argv);

} // namespace builder
