// The build job: one build of one game on a worker thread of its own,
// reporting back through three signals only.
#pragma once

#include "builder/catalogue.h"
#include "builder/ninja_progress.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <functional>

namespace builder {

// What one build is asked to do. Neither target flag set means a build for
// this computer; the front ends never set both.
struct Request {
    QString apk;              // absolute path of the APK
    Game game;                // the game the APK was identified as
    QStringList mods;         // chosen mods, used only when !default_mods
    bool default_mods = true;
    bool android = false;
    bool nintendo_switch = false;
    bool install = true;      // install instead of saving to `output`
    QString output;           // folder, ".apk" or ".nro" path
    bool folder_export = false;
    QString extra;            // extra assets archive or folder, may be empty
};

// One weighted progress phase. Weights are expected seconds.
struct Phase {
    QString name;
    double weight = 0;
    double done = 0;  // kept between 0 and weight by set_phase
};

// The five phases, by index.
enum PhaseIndex { phase_tools = 0, phase_build_tools = 1, phase_configure = 2,
                  phase_build = 3, phase_finish = 4 };

// The number of parallel build jobs for this computer.
int job_count();
// The rule behind job_count(): the smaller of the hardware threads and one
// job per 1,200 MiB above 3 GiB, at least 1. `memory_bytes` < 0 means the
// size could not be read.
int job_count_for(unsigned threads, qint64 memory_bytes);

// Seconds left of the weighted work: the expected seconds still to do,
// scaled by the measured pace once more than 5 s have passed and more than
// 2 % is done; -1 when there is no work at all.
qint64 time_left(double total, double done, double elapsed_seconds);

class Job : public QObject {
    Q_OBJECT
public:
    // Called for every output line of a child process, already trimmed.
    using LineHandler = std::function<void(const QString& line)>;

    explicit Job(Request request, QObject* parent = nullptr);
    ~Job() override;
    Q_DISABLE_COPY_MOVE(Job)

    // Starts the worker thread that runs run() once.
    void start();
    // builder::log_dir() + "/last-build.log", worked out on every call.
    QString log_path() const;

    // The header line of the build log, filled in one pass so that a "%1"
    // in the title stays as written.
    static QString header_line(const QString& when, const Game& game,
                               const QString& target, int jobs);
    // The "To do" line of the build log.
    static QString todo_line(const Estimate& estimate);

    // The steps of a build, all run on the worker thread.
    void run();
    void log(const QString& line);
    void set_phase(int phase, double fraction);
    void report(const QString& status);
    int run_process(const QString& program, const QStringList& arguments,
                    const LineHandler& on_line = {});

    bool prepare_tools(QString& error);
    void reset_if_moved(const QString& build_dir);
    bool configure(const QString& build_dir, const QStringList& options, QString& error);
    Estimate estimate_build(const QString& build_dir) const;
    bool build(const QString& build_dir, const QStringList& targets, QString& error);
    bool build_host_tools(QString& error);
    bool finish(QString& message, QString& result_path, QString& error);

    // Turns one output line of the build into progress of phase 3.
    void on_ninja_line(NinjaState& state, const QString& line);

    // Seconds since the job's clock started; 0 while it has not.
    double elapsed_seconds() const;

    Request request;
    std::atomic_bool cancel{false};  // set by the window; never cleared
    QFile log_file;
    QElapsedTimer timer;
    // Replaces `timer` as the source of elapsed milliseconds when set, so the
    // time-left rule can be driven without waiting.
    std::function<qint64()> clock;
    QList<Phase> phases;
    QString status;  // the last non-empty status text
    int jobs = 1;
    QProcessEnvironment env;  // the whole environment of every child
    QString cmake;
    QString ninja;
    QString ndk;
    QString sdk;
    QString jdk;
    QString devkit_root;
    QString source;     // the mirrored game source tree
    QString build_dir;  // the game's build folder of this target
    QString host_tools;

Q_SIGNALS:
    void progress(double fraction, const QString& status, qint64 eta);
    void log_line(const QString& line);
    void finished(bool ok, const QString& message, const QString& result_path);
    // Emitted on the job's own thread once the worker thread has returned
    // from run(): `finished` is sent from inside run(), so only after this
    // may the job be deleted without waiting for the worker.
    void worker_ended();
};

} // namespace builder
