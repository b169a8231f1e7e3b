/*
 * Runs the launcher protocol. Raw arguments pick the mode, then are parsed into HatchrunArguments
 * and checked. The data root is set before either playing one game or preparing games. Progress
 * and errors go to standard output as single flushed lines.
 */
#include "app/machine.h"

#include "builder/folders.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace builder {

namespace {

// The launcher reads the lines as they come: each one is flushed at once.
void print_line(const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace

// Only "--prepare" or a "--play=" prefix selects the mode; "--data=" or "--apk=" alone does not.
// It reads raw argv, so it works before any application object exists.
bool is_hatchrun_mode(int argc, const char *const *argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--prepare") == 0 || std::strncmp(argv[i], "--play=", 7) == 0)
            return true;
    }
    return false;
}

// Index 0, the program name, is skipped. Each mid() offset equals its prefix's length. A repeated
// --data, --play or assets option keeps the last value, --apk values accumulate, and anything
// unrecognised is kept in order as a game option.
HatchrunArguments parse_hatchrun_arguments(const QStringList &arguments)
{
    HatchrunArguments parsed;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == u"--prepare")
            parsed.prepare = true;
        else if (argument.startsWith(u"--data="))
            parsed.data = argument.mid(7);
        else if (argument.startsWith(u"--play="))
            parsed.play = argument.mid(7);
        else if (argument.startsWith(u"--apk="))
            parsed.apks.append(argument.mid(6));
        else if (argument.startsWith(u"--driftway2-assets="))
            parsed.assets = argument.mid(19);
        else
            parsed.options.append(argument);
    }
    return parsed;
}

bool hatchrun_usage_ok(const HatchrunArguments &arguments)
{
    // Every request needs a data root, whichever mode it asks for.
    if (arguments.data.isEmpty())
        return false;
    // Game options mean nothing to a prepare request; most likely the
    // launcher and the builder disagree on the protocol.
    return !arguments.prepare || (arguments.options.isEmpty() && arguments.play.isEmpty());
}

int run_hatchrun_mode()
{
    const QStringList arguments = QCoreApplication::arguments();
    const HatchrunArguments parsed = parse_hatchrun_arguments(arguments);
    // A bare program name, with no arguments at all, earns the usage text too.
    if (arguments.size() < 2 || !hatchrun_usage_ok(parsed)) {
        print_error(QString::fromLatin1(hatchrun_usage));
        return hatchrun_usage_error;
    }
    // Set first, since game_dir and everything that play_game and prepare_games reach through it
    // derive paths from the data root.
    set_data_root(parsed.data);
    if (!parsed.prepare)
        return play_game(parsed.play, parsed.options);
    return prepare_games(parsed);
}

QString game_dir(const QString &id)
{
    // For a root of "/d" and an id "x", this gives "/d/games/x".
    return data_root() + QStringLiteral("/games/") + id;
}

void print_progress(const QString &text, double fraction)
{
    // Written out so that a NaN cannot slip through std::clamp.
    const double clamped = fraction > 0 ? std::min(fraction, 1.0) : 0.0;
    // Printed with three decimals: 0.5 gives "progress 0.500 <text>". A negative value or NaN
    // fails the comparison and becomes 0, and anything above 1 becomes 1.
    print_line(QStringLiteral("progress ") + QString::number(clamped, 'f', 3) + u' ' + text
               + u'\n');
}

void print_error(const QString &message)
{
    print_line(QStringLiteral("error: ") + message + u'\n');
}

} // namespace builder
