// The outside launcher's machine interface: "--prepare" builds games into a
// data root that the launcher owns, "--play=" starts one of them in place of
// this process. The launcher reads standard output ("progress" and "error:"
// lines), the exit code and the files left under the data root.
#pragma once

#include "builder/catalogue.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace builder {

// Written after "error: " for a command line that this mode cannot read.
inline constexpr char hatchrun_usage[] =
    "usage: tossvault-builder --prepare --data=<dir> --apk=<apk>... "
    "[--driftway2-assets=<zip or folder>]\n"
    "       tossvault-builder --data=<dir> --play=<id> [game options...]";

// First line of every game's "build.txt": a new builder rebuilds everything.
inline constexpr char builder_version[] = "v1.2.1";

// Exit codes of the machine interface.
enum HatchrunExit {
    hatchrun_done = 0,
    hatchrun_failed = 1,     // APK refused, build failed, file not written, game not started
    hatchrun_usage_error = 2, // also: no APK, game id not accepted
    hatchrun_not_built = 3,
};

// One command line of the machine interface, the values as written.
struct HatchrunArguments {
    bool prepare = false;
    QString data;
    QString play;
    QStringList apks;
    QString assets;       // "--driftway2-assets=", for that one game only
    QStringList options;  // everything else, handed to the started game
};

// True when some argument after the program name is exactly "--prepare" or
// begins with "--play=". Reads the raw arguments, before any application
// object exists.
bool is_hatchrun_mode(int argc, const char *const *argv);

// Sorts `arguments` (program name first) into their fields. Never fails:
// whether the result is usable is hatchrun_usage_ok's question.
HatchrunArguments parse_hatchrun_arguments(const QStringList &arguments);

// False when the command line earns the usage error: no data root, or a
// prepare request that also names a game to play or carries game options.
bool hatchrun_usage_ok(const HatchrunArguments &arguments);

// Runs the one request of the command line of the application object that
// main() created, and returns the exit code.
int run_hatchrun_mode();

// The prepare request for already checked arguments, once the data root is
// set. Returns the exit code.
int prepare_games(const HatchrunArguments &arguments);

// Starts the prepared game `id` with `options` in place of this process.
// Returns only when the game cannot be started, with the exit code.
int play_game(const QString &id, const QStringList &options);

// data_root() + "/games/" + id.
QString game_dir(const QString &id);

// The content of a game's "build.txt": the builder's version, the game's
// digest and the extra-data argument as written, one line each.
QByteArray build_stamp(const Game &game, const QString &assets);

// The names of the folders directly under `games` that hold a "build.txt",
// sorted by name, hidden ones left out.
QStringList prepared_games(const QString &games);

// "progress <fraction with three decimals> <text>", the fraction clamped to
// 0..1; standard output is flushed.
void print_progress(const QString &text, double fraction);

// "error: <message>"; standard output is flushed.
void print_error(const QString &message);

// Generation `n` (0 current, 1 to 4 older) of the game `id`'s log in `logs`.
QString log_name(const QString &logs, const QString &id, int n);

// Shifts the logs of `id` one generation older; the oldest goes. A step that
// fails is skipped.
void rotate_logs(const QString &logs, const QString &id);

// Brings the saves of an earlier stand-alone build from `old_saves` into
// `saves`, once: nothing happens when `saves` exists, or when `old_saves` is
// no folder. False when a file could not be copied or `saves` not created.
bool migrate_saves(const QString &old_saves, const QString &saves);

} // namespace builder
