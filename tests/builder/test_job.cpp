// The build job's own parts: the log, the phases and the time left, the
// child processes of the build steps, and the number of parallel jobs.
#include "builder/job.h"
#include "builder/platform/memory.h"
#include "builder/platform/process_group.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

#include <signal.h>

using builder::Job;
using builder::Phase;
using builder::Request;

namespace {

// Builds one Phase per weight with nothing done yet. Names cycle through the five labels by `i %
// 5`, so a sixth weight would be labelled "Tools" again. An empty weight list gives no phases,
// which the "no phases" report row relies on.
QList<Phase> five_phases(const QList<double>& weights)
{
    static const char* const names[] = {"Tools", "Build tools", "Configure", "Build", "Finish"};
    QList<Phase> phases;
    for (qsizetype i = 0; i < weights.size(); ++i)
        phases.append({QString::fromLatin1(names[i % 5]), weights[i], 0});
    return phases;
}

// A process that has ended and been reaped, or that only waits to be.
bool process_gone(qint64 pid)
{
    // If the stat file cannot be opened, the process has no /proc entry left, so it counts as
    // gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The state letter follows the command name, which sits in parentheses and may itself contain
    // ')' or spaces. So the search starts from the last ')', and the letter is two bytes on, past
    // the space.
    const qsizetype close = line.lastIndexOf(')');
    // Z (zombie) and X (dead) both count as gone. A line without ')' counts as still running.
    return close >= 0 && (line.mid(close + 2, 1) == "Z" || line.mid(close + 2, 1) == "X");
}

// Whether `done` holds within `ms`; looked at every 10 ms.
template <typename Done>
bool within(int ms, Done done)
{
    // The condition is checked before the deadline, so a condition already true returns true even
    // with `ms` at 0. `msleep` blocks the thread, so no Qt events are handled while waiting.
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(10);
    }
    return true;
}

bool gone_within(qint64 pid, int ms)
{
    return within(ms, [pid] { return process_gone(pid); });
}

// Collects what one `run_process` call gave back: its return value, the lines passed to the
// per-line callback, and every `log_line` emitted meanwhile.
struct Run {
    int result = 0;
    QStringList lines;    // handed to on_line
    QStringList logged;   // emitted as log_line
};

Run run_shell(Job& job, const QString& script)
{
    Run run;
    // The receiver lambda captures the local `run` by reference. The disconnect below must remove
    // it before `run` goes out of scope, or a later `log_line` would write through a dangling
    // reference.
    QObject::connect(&job, &Job::log_line, &job, [&](const QString& line) { run.logged << line; });
    // The callback is handed each output line of the child. The tests below expect it to be
    // trimmed, decoded from UTF-8, and merged from standard output and standard error.
    run.result = job.run_process(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script},
                                 [&](const QString& line) { run.lines << line; });
    // Passing `nullptr` as the slot drops every connection of `log_line` to `job` as context,
    // including the lambda above.
    QObject::disconnect(&job, &Job::log_line, &job, nullptr);
    return run;
}

Job& prepared(Job& job)
{
    // A new Job has an empty `env`, and the child then gets only what `env` holds (see the
    // environment test). Copying the system environment gives `/bin/sh` and the tools their usual
    // PATH and HOME.
    job.env = QProcessEnvironment::systemEnvironment();
    return job;
}

} // namespace

// Each private slot is run by QTest as one test. A slot with a matching `_data` slot runs once per
// row added there.
class TestJob : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void construction();
    void header_line_keeps_placeholders_of_the_title();
    void todo_line_data();
    void todo_line();

    void set_phase_data();
    void set_phase();
    void report_data();
    void report();
    void report_keeps_the_status();
    void report_before_the_clock_started();

    void log_writes_the_file_and_emits();
    void log_without_a_file_only_emits();

    void run_process_lines_data();
    void run_process_lines();
    void run_process_exit_codes_data();
    void run_process_exit_codes();
    void run_process_logs_the_command_line();
    void run_process_cannot_start();
    void run_process_uses_the_job_environment();
    void run_process_log_file_content();
    void cancel_ends_the_whole_group_data();
    void cancel_ends_the_whole_group();
    void cancel_after_the_child_ended_keeps_its_code();

    void job_count_rule_data();
    void job_count_rule();
    void job_count_of_this_computer();
};

// Checks the defaults a Job starts with: parent set from the argument, the request moved in, the
// cancel flag clear, the timer not started, no phases, one parallel job, an empty environment and
// no log file name.
void TestJob::construction()
{
    Request request;
    request.apk = QStringLiteral("/x/game.apk");
    request.game.id = QStringLiteral("driftway2");
    request.mods = {QStringLiteral("A")};
    QObject parent;
    Job job(std::move(request), &parent);
    QCOMPARE(job.parent(), &parent);
    QCOMPARE(job.request.apk, QStringLiteral("/x/game.apk"));
    QCOMPARE(job.request.game.id, QStringLiteral("driftway2"));
    QVERIFY(job.request.default_mods);
    QVERIFY(job.request.install);
    QVERIFY(!job.request.android && !job.request.nintendo_switch && !job.request.folder_export);
    QVERIFY(!job.cancel.load());
    QVERIFY(!job.timer.isValid());
    QVERIFY(job.phases.isEmpty());
    QCOMPARE(job.jobs, 1);
    QVERIFY(job.env.isEmpty());
    QVERIFY(job.log_file.fileName().isEmpty());
    // `log_path` is expected to name "last-build.log" in some folder, even though `log_file` has
    // no name yet.
    QVERIFY(job.log_path().endsWith(QLatin1String("/last-build.log")));
}

// The title and version are taken literally. Placeholders such as %1 in them must come out
// unchanged, as they would not if the line were built by chained `QString::arg` calls over the
// game's texts.
void TestJob::header_line_keeps_placeholders_of_the_title()
{
    builder::Game game;
    game.title = QStringLiteral("Race %1 & %2");
    game.version = QStringLiteral("1.0 (Android) %3");
    QCOMPARE(Job::header_line(QStringLiteral("2024-05-06T07:08:09"), game,
                              QStringLiteral("this computer"), 8),
             QStringLiteral("2024-05-06T07:08:09: Race %1 & %2 (1.0 (Android) %3), this computer, "
                            "8 parallel jobs"));
}

// "recompile, " appears only when `recompile` is true. The file count always follows, even when it
// is 0.
void TestJob::todo_line_data()
{
    QTest::addColumn<bool>("recompile");
    QTest::addColumn<int>("files_left");
    QTest::addColumn<QString>("line");
    QTest::newRow("fresh") << true << 128 << "To do: recompile, recompiled files to compile: 128";
    QTest::newRow("built") << false << 0 << "To do: recompiled files to compile: 0";
}

void TestJob::todo_line()
{
    QFETCH(bool, recompile);
    QFETCH(int, files_left);
    QFETCH(QString, line);
    builder::Estimate e;
    e.recompile = recompile;
    e.files_left = files_left;
    QCOMPARE(Job::todo_line(e), line);
}

// The rows expect `set_phase(i, f)` to do three things. Every phase before `i` is marked fully
// done (done equals its weight). Phase `i` gets its weight times `f` clamped to [0, 1]. Later
// phases get 0. Example "half of build": phase 3 has weight 4, so done = 4 × 0.5 = 2. An index
// past the end marks all phases done; a negative one marks none.
void TestJob::set_phase_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QList<double>>("done");
    // Weights 1, 2, 3, 4, 5.
    QTest::newRow("last complete") << 4 << 1.0 << QList<double>{1, 2, 3, 4, 5};
    QTest::newRow("above 1 is capped") << 2 << 1.5 << QList<double>{1, 2, 3, 0, 0};
    QTest::newRow("below 0 gives 0") << 2 << -0.3 << QList<double>{1, 2, 0, 0, 0};
    QTest::newRow("half of build") << 3 << 0.5 << QList<double>{1, 2, 3, 2, 0};
    QTest::newRow("past the last") << 7 << 0.0 << QList<double>{1, 2, 3, 4, 5};
    QTest::newRow("negative index") << -1 << 1.0 << QList<double>{0, 0, 0, 0, 0};
}

void TestJob::set_phase()
{
    QFETCH(int, phase);
    QFETCH(double, fraction);
    QFETCH(QList<double>, done);
    Job job(Request{});
    job.phases = five_phases({1, 2, 3, 4, 5});
    // Every phase starts at 0.7, a value no row expects, so a phase `set_phase` failed to
    // overwrite would show up.
    for (Phase& p : job.phases)
        p.done = 0.7;  // earlier progress must not leak through
    job.set_phase(phase, fraction);
    for (qsizetype i = 0; i < done.size(); ++i)
        QCOMPARE(job.phases[i].done, done[i]);
}

// Weights act as expected seconds. Fraction is done weight over total weight, and `eta` is
// remaining weight times a pace in seconds per unit. The rows expect the expected pace of 1 unless
// more than 5 s have passed and more than 2 % is done. Then the measured pace (elapsed / done
// weight) applies, clamped to [0.25, 6]. Example "slow pace": 50 units in 1000 s gives a pace of
// 20, lowered to 6, and 950 × 6 = 5700. No phases gives −1.
void TestJob::report_data()
{
    QTest::addColumn<QList<double>>("weights");
    QTest::addColumn<int>("phase");
    QTest::addColumn<double>("within");
    QTest::addColumn<qint64>("elapsed_ms");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<qint64>("eta");

    QTest::newRow("no phases") << QList<double>{} << 0 << 0.0 << qint64(60000) << 0.0 << qint64(-1);
    QTest::newRow("nothing done yet")
        << QList<double>{100, 0, 0, 900, 0} << 0 << 0.0 << qint64(60000) << 0.0 << qint64(1000);
    QTest::newRow("exactly 5 s: expected seconds")
        << QList<double>{1000} << 0 << 0.5 << qint64(5000) << 0.5 << qint64(500);
    QTest::newRow("exactly 2 %: expected seconds")
        << QList<double>{1000} << 0 << 0.02 << qint64(60000) << 0.02 << qint64(980);
    QTest::newRow("measured pace")
        << QList<double>{100} << 0 << 0.4 << qint64(20000) << 0.4 << qint64(30);
    QTest::newRow("fast pace raised to 0.25")
        << QList<double>{1000} << 0 << 0.1 << qint64(10000) << 0.1 << qint64(225);
    QTest::newRow("below 2 %: expected seconds")
        << QList<double>{1000} << 0 << 0.01 << qint64(100000) << 0.01 << qint64(990);
    QTest::newRow("slow pace lowered to 6, above 2 %")
        << QList<double>{1000} << 0 << 0.05 << qint64(1000000) << 0.05 << qint64(5700);
    QTest::newRow("truncated toward zero")
        << QList<double>{10.9} << 0 << 0.0 << qint64(1000) << 0.0 << qint64(10);
    // Done weight is 10 + 0 + 20 + 60 × 0.5 = 60 of 100, so fraction is 0.6. Only 1 s has passed,
    // so the expected pace gives 40.
    QTest::newRow("later phase counts the earlier ones")
        << QList<double>{10, 0, 20, 60, 10} << 3 << 0.5 << qint64(1000) << 0.6 << qint64(40);
    QTest::newRow("all done") << QList<double>{10, 0, 20, 60, 10} << 4 << 1.0 << qint64(90000)
                              << 1.0 << qint64(0);
}

void TestJob::report()
{
    QFETCH(QList<double>, weights);
    QFETCH(int, phase);
    QFETCH(double, within);
    QFETCH(qint64, elapsed_ms);
    QFETCH(double, fraction);
    QFETCH(qint64, eta);

    Job job(Request{});
    job.phases = five_phases(weights);
    // The injected clock returns fixed milliseconds, so the pace rule sees exactly the elapsed
    // time of each row.
    job.clock = [elapsed_ms] { return elapsed_ms; };
    job.set_phase(phase, within);
    QSignalSpy spy(&job, &Job::progress);
    job.report(QStringLiteral("Building"));
    QCOMPARE(spy.size(), 1);
    // Compared with a tolerance, because the fraction is a quotient of summed doubles.
    QVERIFY(qAbs(spy[0][0].toDouble() - fraction) < 1e-9);
    QCOMPARE(spy[0][1].toString(), QStringLiteral("Building"));
    QCOMPARE(spy[0][2].toLongLong(), eta);
    // A direct call of `time_left` with two zeros and 100 is also expected to give −1.
    QCOMPARE(builder::time_left(0, 0, 100), qint64(-1));
}

// An empty status keeps the previous one: the third report still carries "Preparing", and `status`
// keeps it.
void TestJob::report_keeps_the_status()
{
    Job job(Request{});
    QSignalSpy spy(&job, &Job::progress);
    job.report(QString());
    job.report(QStringLiteral("Preparing"));
    job.report(QString());
    QCOMPARE(spy.size(), 3);
    QCOMPARE(spy[0][1].toString(), QString());
    QCOMPARE(spy[1][1].toString(), QStringLiteral("Preparing"));
    QCOMPARE(spy[2][1].toString(), QStringLiteral("Preparing"));
    QCOMPARE(job.status, QStringLiteral("Preparing"));
}

void TestJob::report_before_the_clock_started()
{
    // Progress may be reported before run() starts the clock; an invalid
    // timer must count as no time, not as a huge or negative one.
    Job job(Request{});
    // Phase 3 at half makes 100 + 0 + 0 + 450 = 550 of 1000 done. With zero elapsed seconds the
    // expected pace applies, so 450 s are left.
    job.phases = five_phases({100, 0, 0, 900, 0});
    job.set_phase(3, 0.5);
    QVERIFY(!job.timer.isValid());
    QCOMPARE(job.elapsed_seconds(), 0.0);
    QSignalSpy spy(&job, &Job::progress);
    job.report(QStringLiteral("Building"));
    QCOMPARE(spy[0][2].toLongLong(), qint64(450));

    // Once started, the clock counts seconds: at least the time since it
    // started, at most the time since a timer started before it.
    QElapsedTimer before;
    // `before` starts before the job's timer and `after` starts after it. The job's elapsed time
    // must therefore lie between the two.
    before.start();
    job.timer.start();
    QElapsedTimer after;
    after.start();
    // Waits at least 50 ms by `after`, while handling events; 60 s is only a bound for a hang.
    QVERIFY(QTest::qWaitFor([&] { return after.elapsed() >= 50; }, 60000));
    const double seconds = job.elapsed_seconds();
    const qint64 most_ms = before.elapsed();
    QVERIFY2(seconds >= 0.05 && seconds <= double(most_ms) / 1000.0,
             qPrintable(QStringLiteral("%1 s, at most %2 ms").arg(seconds).arg(most_ms)));
}

// The rows expect each `log` call to write the text as UTF-8 plus '\n', flush it, and emit
// `log_line`. An empty string gives an empty line.
void TestJob::log_writes_the_file_and_emits()
{
    QTemporaryDir dir;
    Job job(Request{});
    job.log_file.setFileName(dir.filePath(QStringLiteral("last-build.log")));
    QVERIFY(job.log_file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QSignalSpy spy(&job, &Job::log_line);
    job.log(QStringLiteral("first"));
    job.log(QStringLiteral("Grüße\tzwei"));
    job.log(QString());
    // Flushed at once: readable while the job still holds the file open.
    QFile file(job.log_file.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The literal is split after "\x9f" because a following 'e' would otherwise be read as a
    // further hex digit of that escape.
    QCOMPARE(file.readAll(), QByteArray("first\nGr\xc3\xbc\xc3\x9f" "e\tzwei\n\n"));
    QCOMPARE(spy.size(), 3);
    QCOMPARE(spy[1][0].toString(), QStringLiteral("Grüße\tzwei"));
}

void TestJob::log_without_a_file_only_emits()
{
    Job job(Request{});
    // The folder does not exist, so the open fails. `log` must then still emit its line without a
    // file to write to.
    job.log_file.setFileName(QStringLiteral("/nonexistent-folder/last-build.log"));
    QVERIFY(!job.log_file.open(QIODevice::WriteOnly));
    QSignalSpy spy(&job, &Job::log_line);
    job.log(QStringLiteral("still here"));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy[0][0].toString(), QStringLiteral("still here"));
}

// The rows expect several things of the line splitting. CR LF ends a line like LF. Blanks around a
// line ended by LF are trimmed, but a last line without LF is kept as it is ("  two  "). Two LFs
// give an empty line. A UTF-8 character split across two writes is still decoded whole.
void TestJob::run_process_lines_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("CR LF, then a last line without LF")
        << "printf 'one\\r\\n  two  '" << QStringList{"one", "  two  "};
    QTest::newRow("blanks around full lines are trimmed")
        << "printf '  a  \\n\\tb\\t\\n'" << QStringList{"a", "b"};
    QTest::newRow("two line feeds give an empty line")
        << "printf 'a\\n\\nb\\n'" << QStringList{"a", "", "b"};
    QTest::newRow("UTF-8") << "printf 'Gr\\303\\274\\303\\237e \\342\\200\\223 \\360\\235\\204\\236\\n'"
                           << QStringList{QStringLiteral("Grüße – \U0001D11E")};
    QTest::newRow("a character split over two writes")
        << "printf 'caf\\303'; sleep 0.3; printf '\\251\\n'" << QStringList{QStringLiteral("café")};
    QTest::newRow("standard error merged")
        << "echo out; echo err >&2" << QStringList{"out", "err"};
    QTest::newRow("no output") << "true" << QStringList{};
    QTest::newRow("lines arriving over time")
        << "echo a; sleep 0.3; echo b; sleep 0.3; printf c" << QStringList{"a", "b", "c"};
}

void TestJob::run_process_lines()
{
    QFETCH(QString, script);
    QFETCH(QStringList, lines);
    Job job(Request{});
    const Run run = run_shell(prepared(job), script);
    QCOMPARE(run.result, 0);
    QCOMPARE(run.lines, lines);
    // The first logged line is the command line ("$ ..."), so the output lines start at index 1.
    QCOMPARE(run.logged.mid(1), lines);
}

// A normal exit returns its code. A death by signal (SEGV, KILL) returns −1. A last line without
// LF is still delivered when the child dies by itself, as with "partial".
void TestJob::run_process_exit_codes_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("success") << "echo fine" << 0 << QStringList{"fine"};
    QTest::newRow("failure code") << "echo bad; exit 3" << 3 << QStringList{"bad"};
    QTest::newRow("crash after printing")
        << "echo before; kill -SEGV $$" << -1 << QStringList{"before"};
    QTest::newRow("killed") << "printf partial; kill -KILL $$" << -1 << QStringList{"partial"};
}

void TestJob::run_process_exit_codes()
{
    QFETCH(QString, script);
    QFETCH(int, result);
    QFETCH(QStringList, lines);
    Job job(Request{});
    const Run run = run_shell(prepared(job), script);
    QCOMPARE(run.result, result);
    QCOMPARE(run.lines, lines);
}

// The command line is logged as "$ " followed by the program, a space, and the arguments joined by
// spaces without quoting. So "a b" is not told apart from two arguments, and no arguments leave a
// trailing space.
void TestJob::run_process_logs_the_command_line()
{
    Job job(Request{});
    prepared(job);
    QSignalSpy spy(&job, &Job::log_line);
    QCOMPARE(job.run_process(QStringLiteral("/bin/true"), {}), 0);
    QCOMPARE(spy[0][0].toString(), QStringLiteral("$ /bin/true "));
    QCOMPARE(job.run_process(QStringLiteral("/bin/echo"),
                             {QStringLiteral("a b"), QStringLiteral("c")}), 0);
    QCOMPARE(spy[1][0].toString(), QStringLiteral("$ /bin/echo a b c"));
    QCOMPARE(spy[2][0].toString(), QStringLiteral("a b c"));
}

// A program that cannot start returns −1 and never calls the line callback. Two lines are logged:
// the command line, then "cannot start <program>: " followed by a non-empty reason.
void TestJob::run_process_cannot_start()
{
    Job job(Request{});
    prepared(job);
    QSignalSpy spy(&job, &Job::log_line);
    bool called = false;
    const QString program = QStringLiteral("/nonexistent/tool");
    QCOMPARE(job.run_process(program, {QStringLiteral("x")},
                             [&](const QString&) { called = true; }),
             -1);
    QVERIFY(!called);
    QCOMPARE(spy.size(), 2);
    const QString line = spy[1][0].toString();
    QVERIFY2(line.startsWith(QStringLiteral("cannot start /nonexistent/tool: ")), qPrintable(line));
    QVERIFY(line.size() > QStringLiteral("cannot start /nonexistent/tool: ").size());
}

void TestJob::run_process_uses_the_job_environment()
{
    // `env` is not copied from the system here. The child sees ONLY_THIS but no HOME, so `job.env`
    // replaces the environment rather than adding to it.
    Job job(Request{});
    job.env.insert(QStringLiteral("ONLY_THIS"), QStringLiteral("yes"));
    const Run run = run_shell(job, QStringLiteral("echo \"$ONLY_THIS\"; echo \"[$HOME]\""));
    QCOMPARE(run.lines, (QStringList{"yes", "[]"}));
}

// The log file gets the same lines as `log_line`. The seven line feeds are: the first command
// line, "a", "b", the empty line, the unterminated "last  ", the second command line and the
// cannot-start line. So the error reason must hold no line feed of its own.
void TestJob::run_process_log_file_content()
{
    QTemporaryDir dir;
    Job job(Request{});
    prepared(job);
    job.log_file.setFileName(dir.filePath(QStringLiteral("last-build.log")));
    QVERIFY(job.log_file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    job.run_process(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("printf 'a\\r\\n  b  \\n\\nlast  '")});
    job.run_process(QStringLiteral("/nonexistent/x"), {});
    job.log_file.close();
    QFile file(job.log_file.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    const QByteArray expected_start
        = "$ /bin/sh -c printf 'a\\r\\n  b  \\n\\nlast  '\na\nb\n\nlast  \n$ /nonexistent/x \n"
          "cannot start /nonexistent/x: ";
    QVERIFY2(content.startsWith(expected_start), content.constData());
    QVERIFY(content.endsWith('\n'));
    QCOMPARE(content.count('\n'), 7);
}

// Each script is run with `$0` set to "sh" and `$1` set to the marker file. The shell's own id
// (`$$`) is always printed after its children's, so `pids.last()` is the shell. In the second row,
// the shell ignores TERM before starting `sleep`, and the `sleep` inherits that, so both need the
// hard kill. In the third row, the loop reads the fifth field of the child's stat (its process
// group) until `setsid` has taken effect. Only then is the marker written.
void TestJob::cancel_ends_the_whole_group_data()
{
    QTest::addColumn<QString>("script");
    // Each script prints the process ids to look after, then "ready", and
    // once it is all set up it writes the file named by its first argument.
    // The children sleep far longer than the test waits for them.
    QTest::newRow("shell with children") << "sleep 300 & echo $!; sleep 300 & echo $!; echo $$; "
                                            "echo ready; printf partial; : > \"$1\"; wait";
    // Children that ignore the polite request are killed after the grace.
    QTest::newRow("ignores TERM") << "trap '' TERM; sleep 300 & echo $!; echo $$; echo ready; "
                                     ": > \"$1\"; while :; do sleep 1; done";
    // Like Ninja: the compiler runs in a group of its own, which only the
    // parent can end when asked to stop.
    QTest::newRow("forwards to its own group")
        << "setsid sleep 300 & child=$!; trap 'kill -TERM -$child; exit 1' TERM; echo $child; "
           "echo $$; echo ready; until read -r _ _ _ _ group _ < /proc/$child/stat "
           "&& [ \"$group\" = \"$child\" ]; do sleep 0.01; done; : > \"$1\"; wait";
}

// The canceller thread is started from the line callback once "ready" arrives. It sets `cancel`
// once the marker file exists. `took` measures from that moment until `run_process` returns.
void TestJob::cancel_ends_the_whole_group()
{
    QFETCH(QString, script);
    // About half a second is usual; only a hang may take this long.
    const int hang_ms = 60000;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString set_up = dir.filePath(QStringLiteral("set-up"));
    Job job(Request{});
    prepared(job);
    QList<qint64> pids;
    QStringList logged;
    connect(&job, &Job::log_line, &job, [&](const QString& line) { logged << line; });
    QElapsedTimer clock;
    clock.start();
    // Atomic because the canceller thread writes it while this thread may read it.
    std::atomic<qint64> cancelled_at = -1;
    std::thread canceller;
    const int result = job.run_process(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), set_up},
        [&](const QString& line) {
            bool number = false;
            const qint64 pid = line.toLongLong(&number);
            if (number)
                pids << pid;
            if (line == QLatin1String("ready")) {
                canceller = std::thread([&] {
                    // Cancelled once the script waits with everything in place.
                    while (!QFileInfo::exists(set_up) && clock.elapsed() < hang_ms)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    cancelled_at = clock.elapsed();
                    job.cancel.store(true);
                });
            }
        });
    const qint64 returned_at = clock.elapsed();
    // Joined before any check, so the thread's captured references to locals stay valid. If
    // "ready" never came, no thread exists.
    if (canceller.joinable())
        canceller.join();
    QCOMPARE(result, -1);
    QVERIFY2(QFileInfo::exists(set_up), "the script never got ready");
    // Stays −1 if the cancel flag was never set, which fails the check below.
    const qint64 took = cancelled_at >= 0 ? returned_at - cancelled_at : -1;
    qInfo("cancel to return: %lld ms", took);
    QVERIFY2(took >= 0 && took < hang_ms, qPrintable(QString::number(took)));
    // Every row prints at least one child and the shell.
    QVERIFY(pids.size() >= 2);
    // The partial last line is dropped.
    QVERIFY(!logged.contains(QStringLiteral("partial")));
    // A zombie counts as gone, so this does not depend on who reaps the orphaned children.
    for (const qint64 pid : std::as_const(pids))
        QVERIFY2(gone_within(pid, hang_ms),
                 qPrintable(QStringLiteral("process %1 still runs").arg(pid)));
    // Killed members may take a moment to go on a busy machine.
    QVERIFY(within(hang_ms, [&] { return !builder::platform::group_alive(pids.last()); }));
}

// The flag is already set before the call. The quick script is still expected to return its own
// code 4 and its line, not −1.
void TestJob::cancel_after_the_child_ended_keeps_its_code()
{
    Job job(Request{});
    prepared(job);
    job.cancel.store(true);
    const Run run = run_shell(job, QStringLiteral("echo done; exit 4"));
    QCOMPARE(run.result, 4);
    QCOMPARE(run.lines, QStringList{QStringLiteral("done")});
}

// The rows expect several things of `job_count_for`. It is at least 1 and never above the thread
// count. Zero threads give 1. Unknown memory (−1) gives the thread count up to 4. Between 8 and 32
// GiB the count grows with memory: 4, 7, 11 and 24. 4 GiB or less gives 1, including 2 GiB and a
// single byte.
void TestJob::job_count_rule_data()
{
    QTest::addColumn<unsigned>("threads");
    QTest::addColumn<qint64>("memory");
    QTest::addColumn<int>("jobs");
    const qint64 gib = qint64(1) << 30;
    QTest::newRow("8 GiB") << 64u << 8 * gib << 4;
    QTest::newRow("12 GiB") << 64u << 12 * gib << 7;
    QTest::newRow("16 GiB") << 64u << 16 * gib << 11;
    QTest::newRow("32 GiB") << 64u << 32 * gib << 24;
    QTest::newRow("threads bound") << 8u << 32 * gib << 8;
    QTest::newRow("4 GiB") << 64u << 4 * gib << 1;
    QTest::newRow("below 3 GiB stays signed") << 64u << 2 * gib << 1;
    QTest::newRow("almost nothing") << 64u << qint64(1) << 1;
    QTest::newRow("0 threads reported") << 0u << 64 * gib << 1;
    QTest::newRow("memory unknown") << 8u << qint64(-1) << 4;
    QTest::newRow("memory unknown, 2 threads") << 2u << qint64(-1) << 2;
    QTest::newRow("4 GiB, few threads") << 2u << 4 * gib << 1;
}

void TestJob::job_count_rule()
{
    QFETCH(unsigned, threads);
    QFETCH(qint64, memory);
    QFETCH(int, jobs);
    QCOMPARE(builder::job_count_for(threads, memory), jobs);
}

// Both values come from this machine, so only their agreement with each other and with /proc is
// checked, not a fixed count.
void TestJob::job_count_of_this_computer()
{
    // The memory size as the kernel reports it in /proc/meminfo.
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    QVERIFY(meminfo.open(QIODevice::ReadOnly));
    const auto match = QRegularExpression(QStringLiteral("MemTotal:\\s*(\\d+) kB"))
                           .match(QString::fromLatin1(meminfo.readAll()));
    QVERIFY(match.hasMatch());
    // MemTotal is given in kB, so it is multiplied by 1024 to compare bytes.
    QCOMPARE(builder::platform::physical_memory(), match.captured(1).toLongLong() * 1024);

    const int jobs = builder::job_count();
    QCOMPARE(jobs, builder::job_count_for(std::thread::hardware_concurrency(),
                                          builder::platform::physical_memory()));
    QVERIFY(jobs >= 1);
}

// `QTEST_GUILESS_MAIN` runs the tests under a QCoreApplication, so the QProcess signals and the
// `qWaitFor` event loop work without a GUI. The moc include is needed because TestJob, declared in
// this file, uses Q_OBJECT.
QTEST_GUILESS_MAIN(TestJob)
#include "test_job.moc"
