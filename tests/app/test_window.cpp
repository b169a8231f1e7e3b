// The main window driven as a person would: APKs dropped and chosen, mods,
// the five build actions with their questions and dialogs, a build's
// progress, result and cancelling, closing during a build, About and the
// cache. The build job is created by the window as usual but its worker is
// held back; the test plays the job's signals, from another thread where the
// worker would emit them.
#include "app/drop_area.h"
#include "app/look.h"
#include "app/window.h"
#include "builder/folders.h"
#include "builder/job.h"
#include "builder/mods.h"
#include "builder/platform/open_app.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

using builder::Job;
using builder::Window;

namespace {

// Answers the modal dialogs that come up, one step per dialog, in order. A
// dialog that comes when no step is left is counted and rejected, so a
// wrong question fails the test instead of hanging it.
class ModalAnswers : public QObject
{
public:
    using Step = std::function<void(QWidget*)>;

    // Polls every 5 ms because a modal dialog runs its own nested event loop; the timer still
    // fires inside that loop, so the steps run while the code that opened the dialog is blocked
    // waiting for it.
    explicit ModalAnswers(QList<Step> steps = {}) : steps(std::move(steps))
    {
        timer.setInterval(5);
        connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        timer.start();
    }

    // Counts the steps not yet taken; all_answered waits for this to reach zero and for no modal
    // to remain open.
    int left() const { return int(steps.size()); }
    // Incremented once for each modal that appears after the steps have run out; tests compare it
    // with 0 to show that a question was not asked at all.
    int unexpected = 0;
    // Window title of each distinct modal seen, answered or not, in the order in which they
    // appeared, so a test can check both which dialogs came and their sequence.
    QStringList titles;

private:
    // Each tick looks at the current modal. `answered` makes a dialog that stays open over many
    // ticks take exactly one step rather than one per tick.
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        // With nothing modal, the last dialog is forgotten, so the same widget shown modally a
        // second time counts as a new dialog and takes a new step.
        if (!modal) {
            answered = nullptr;
            return;
        }
        if (modal == answered)
            return;
        answered = modal;
        titles << modal->windowTitle();
        // Out of steps: the dialog is recorded and rejected rather than left open, because an open
        // modal would keep the test's own call blocked. The rejection is queued, so it runs after
        // poll returns. Modal widgets that are not QDialogs are only counted.
        if (steps.isEmpty()) {
            ++unexpected;
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                QTimer::singleShot(0, dialog, &QDialog::reject);
            return;
        }
        // Steps are used front to back. A step must return promptly, which is why the helpers
        // below queue their click or accept with a zero-delay timer instead of acting at once.
        steps.takeFirst()(modal);
    }

    QList<Step> steps;
    QTimer timer;
    // A QPointer, so a dialog destroyed between ticks reads as null here instead of leaving a
    // dangling pointer to compare against.
    QPointer<QWidget> answered;
};

// Steps for ModalAnswers.
ModalAnswers::Step press(const QString& text)
{
    // Matches the button by its exact text, ellipsis and "&" included, among all the buttons below
    // the modal. The first match is clicked through a queued call, so the step returns to poll
    // before the dialog closes.
    return [text](QWidget* modal) {
        for (QAbstractButton* button : modal->findChildren<QAbstractButton*>()) {
            if (button->text() == text) {
                QTimer::singleShot(0, button, &QAbstractButton::click);
                return;
            }
        }
        // QFAIL in this lambda only returns from the step while marking the test failed; the
        // dialog is then not answered by this step.
        QFAIL(qPrintable(QStringLiteral("no button ") + text + QStringLiteral(" in ")
                         + modal->windowTitle()));
    };
}

// Only for a QMessageBox. The box's text is copied before the click, so a caller can compare the
// question's wording after the dialog has gone.
ModalAnswers::Step press(QMessageBox::StandardButton which, QString* text = nullptr)
{
    return [which, text](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        if (text)
            *text = box->text();
        QTimer::singleShot(0, box->button(which), &QAbstractButton::click);
    };
}

// Picks `path` in a file dialog; an empty path cancels it. `proposed`
// receives what the dialog offered.
ModalAnswers::Step pick(const QString& path, QString* proposed = nullptr)
{
    // `proposed` is the dialog's starting folder plus any prefilled name. For example, Downloads
    // with the name "a.apk" gives ".../Downloads/a.apk"; with an empty name field it is the folder
    // alone.
    return [path, proposed](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        // Where the dialog starts, with the name it proposes, if any.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // The name field is found by its Qt object name in the widget-based file dialog, and the
        // step fails if it is absent.
        QVERIFY(name);
        if (proposed)
            *proposed = dialog->directory().absolutePath()
                + (name->text().isEmpty() ? QString() : QLatin1Char('/') + name->text());
        // Deferred, like the button clicks, so poll returns before the dialog closes and its
        // exec() returns to the window's code.
        QTimer::singleShot(0, dialog, [dialog, name, path] {
            if (path.isEmpty()) {
                dialog->reject();
                return;
            }
            // Typed, as selectFile() leaves a focused name field alone.
            name->setText(path);
            // QFileDialog's own accept() checks the choice like a click on Open.
            static_cast<QDialog*>(dialog)->accept();
        });
    };
}

// The offscreen platform's complaint about every window size limit.
QtMessageHandler next_handler = nullptr;
// Drops only the messages that contain that phrase. Every other message goes on to the handler
// that was active before, which initTestCase saves in next_handler when it installs this one.
void quiet_handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!message.contains(QStringLiteral("does not support propagateSizeHints")))
        next_handler(type, context, message);
}

// How long a wait may last before it counts as a hang. Other threads and
// processes are slow on a busy machine, so it is generous.
constexpr int background_ms = 60000;

// Waits until the answers are used up.
bool all_answered(const ModalAnswers& answers)
{
    // Both conditions are needed: the last step may already have run while its click is still
    // queued, so the dialog must also have closed. It returns false after background_ms, so
    // QVERIFY fails instead of waiting forever.
    return QTest::qWaitFor([&] { return answers.left() == 0 && !QApplication::activeModalWidget(); },
                           background_ms);
}

// Catches what the window hands to the desktop to open.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Every URL that was handed over, in order. show_in_folder compares the whole list, so an
    // extra or missing open fails the check.
    QList<QUrl> urls;
    // Invokable because QDesktopServices::setUrlHandler calls its handler by the method name,
    // which is given as a string.
    Q_INVOKABLE void open(const QUrl& url) { urls << url; }
};

// Runs the repository's Python tool to write an APK to `out`. The result is true only if the tool
// finished within 60 s, normally, with exit code 0. If python3 cannot start, waitForFinished
// returns false.
bool make_sample_apk(const QString& out, const QStringList& extra_arguments)
{
    QProcess python;
    python.start(QStringLiteral("python3"),
                 QStringList{QStringLiteral(TOSSVAULT_REPO_DIR "/tools/make-sample-apk"), "-o", out}
                     + extra_arguments);
    return python.waitForFinished(60000) && python.exitStatus() == QProcess::NormalExit
        && python.exitCode() == 0;
}

// Joins the texts of the visible buttons with "|" in findChildren's order, so at_start can match
// the whole visible row with a single regular expression.
QString visible_texts(const QWidget& window)
{
    QStringList texts;
    for (const QAbstractButton* button : window.findChildren<QAbstractButton*>())
        if (button->isVisible())
            texts << button->text();
    return texts.join(u'|');
}

// Emits like the worker thread does: from a thread of its own.
template <typename F>
void from_worker(F f)
{
    // Runs `f` on a new std::thread so that Qt sees the emissions coming from a thread other than
    // the window's. Its connections then queue the signals, just as they would for the real
    // worker, and the test must run the event loop (QTRY_*) to see their effect.
    std::promise<void> ended;
    std::future<void> ending = ended.get_future();
    QElapsedTimer clock;
    clock.start();
    // `f` and the promise are moved into the thread, so the lambda may capture a raw job pointer
    // that stays valid because this function does not return before the thread has ended.
    std::thread worker([f = std::move(f), ended = std::move(ended)]() mutable {
        f();
        // The future becomes ready only when the thread exits, after its locals are destroyed, so
        // the wait below covers the whole thread and not only `f`.
        ended.set_value_at_thread_exit();
    });
    // A joinable thread destroyed would end the program without a word, and
    // one left running could still emit into the objects this test destroys.
    if (ending.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        qFatal("the thread emitting as the build's worker had not ended after %lld ms", qint64(clock.elapsed()));
    // The promise was set at thread exit, so join returns almost at once here.
    worker.join();
}

} // namespace

// Each test builds its own Window. initTestCase points the file dialogs' Downloads folder and the
// build cache into one temporary folder that all tests share, and init empties the cache before
// each test.
class TestWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir temp;
    QString pebble;      // a supported APK with mods
    QString drift;       // the game with extra data
    QString other;       // a supported game in a version not listed
    // The folder the file dialogs are expected to start in; it is made the XDG download folder in
    // initTestCase.
    QString downloads;
    // The cache folder handed to builder::set_cache_dir. It is removed before each test, so
    // measurements start from nothing.
    QString cache;
    QList<Job*> held;    // jobs whose worker the test holds back

    // A window whose jobs are created but not run, not yet shown. No event
    // has been handled since its construction, so its first cache
    // measurement cannot have arrived.
    std::unique_ptr<Window> held_window()
    {
        // Same as a normal window, except that start_job below records the job instead of starting
        // its worker. The window still creates and owns the job.
        auto window = std::make_unique<Window>();
        // Only a raw pointer is kept. Tests that must see the job's deletion hold a QPointer
        // instead, and init clears this list before each test.
        window->start_job = [this](Job& job) { held << &job; };
        return window;
    }

    // A shown window whose jobs are created but not run.
    std::unique_ptr<Window> make_window()
    {
        auto window = held_window();
        // Showing runs the event loop, so from here on a cache measurement may already have been
        // delivered.
        window->show();
        // Returns null when the window is not exposed in time; every caller checks the result with
        // QVERIFY(window).
        if (!QTest::qWaitForWindowExposed(window.get()))
            return nullptr;
        return window;
    }

    // Opens `apk` and starts the plain "Build && Install".
    Job* start_install(Window& window, const QString& apk)
    {
        // Used only with pebble, a game without extra data, so starting asks no question and no
        // ModalAnswers is needed.
        window.open_apk(apk);
        // The arguments are android, install and nintendo_switch, in the order in which
        // actions_fill_the_request checks them in the request; (false, true, false) is the plain
        // Build && Install.
        window.start(false, true, false);
        // The job the window has just created, or null if start refused, for example while another
        // build is running.
        return window.job.data();
    }

    // Ends a held job the way its worker does: `finished` from inside run(),
    // then the worker's end.
    static void finish(Job* job, bool ok, const QString& message, const QString& result)
    {
        // Both signals are emitted from one helper thread in this order, so the window receives
        // `finished` before `worker_ended`, as it does from a real worker. Tests that need a gap
        // between the two emit them separately.
        from_worker([=] {
            Q_EMIT job->finished(ok, message, result);
            Q_EMIT job->worker_ended();
        });
    }

    // The texts of the mod check boxes, in the window's order.
    static QStringList mod_names(const Window& window)
    {
        QStringList names;
        for (const QCheckBox* box : window.mod_boxes)
            names << box->text();
        return names;
    }

    // Whether this process runs from a copy next to a prepared source tree.
    static bool in_copy() { return qEnvironmentVariableIsSet("TOSSVAULT_TEST_IN_COPY"); }

    // Runs the test function `function` of this executable from a copy in a
    // folder next to the source tree that `make_tree` writes there.
    bool run_in_copy(const char* function, const std::function<void(const QString&)>& make_tree)
    {
        // The copy is placed in a new folder under the build directory, beside a `source` folder.
        // As missing_sources shows, the window looks for game sources in
        // applicationDirPath()/source, so this is how a test chooses the sources that the window
        // sees.
        QTemporaryDir folder(QStringLiteral(TOSSVAULT_BUILD_DIR "/test_window-XXXXXX"));
        if (!folder.isValid())
            return false;
        // make_tree receives the path of that `source` folder. A failed QVERIFY inside it only
        // ends the lambda, so a broken tree shows up later as a failing child run.
        make_tree(folder.filePath(QStringLiteral("source")));
        const QString self = QCoreApplication::applicationFilePath();
        const QString copy = folder.filePath(QStringLiteral("test_window"));
        // A hard link is a copy as far as the executable's folder goes.
        if (::link(QFile::encodeName(self).constData(), QFile::encodeName(copy).constData()) != 0
            && !QFile::copy(self, copy))
            return false;
        // The child gets the parent's environment plus the marker that makes in_copy() true, and
        // the path of the parent's sample APK, so it builds no APKs of its own.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TOSSVAULT_TEST_IN_COPY"), QStringLiteral("1"));
        env.insert(QStringLiteral("TOSSVAULT_TEST_APK"), pebble);
        child.setProcessEnvironment(env);
        // Standard output and error are merged so that the whole child log can be searched for the
        // PASS line and printed if the run fails.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // With a function name as its argument, QTest runs only that function, or only one data
        // row when the argument is given as name:tag.
        child.start(copy, {QString::fromLatin1(function)});
        const bool done = child.waitForFinished(90000);
        const QByteArray output = child.readAll();
        // On any failure the child's whole log is printed as a warning, so the reason appears in
        // the parent's output.
        if (!done || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            qWarning().noquote() << output;
            return false;
        }
        // "name:tag" runs one row; the log names it "name(tag)".
        QByteArray passed = "PASS   : TestWindow::" + QByteArray(function);
        // The search for the row's colon starts at 22, past the prefix "PASS   : TestWindow::" (21
        // bytes) and its own colons. For example, "mods_area_height:many" becomes "PASS   :
        // TestWindow::mods_area_height(many)".
        if (const qsizetype colon = passed.indexOf(':', 22); colon > 0)
            passed = passed.left(colon) + '(' + passed.mid(colon + 1) + ')';
        // Exit code 0 alone is not taken as success: the PASS line shows that the named function
        // or row actually ran and passed, rather than being skipped.
        return output.contains(passed);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Installed first, so next_handler is set before any window is shown and the offscreen
        // platform starts to complain.
        next_handler = qInstallMessageHandler(quiet_handler);
        QVERIFY(temp.isValid());
        // The file dialogs start in this Downloads folder.
        const QString config = temp.filePath(QStringLiteral("config"));
        downloads = temp.filePath(QStringLiteral("Downloads"));
        QVERIFY(QDir().mkpath(config));
        QVERIFY(QDir().mkpath(downloads));
        // XDG_CONFIG_HOME points at `config`, so the user-dirs.dirs file written there decides
        // which folder counts as Downloads for the file dialogs.
        QFile dirs(config + QStringLiteral("/user-dirs.dirs"));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_DOWNLOAD_DIR=\"" + QFile::encodeName(downloads) + "\"\n");
        dirs.close();
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));

        cache = temp.filePath(QStringLiteral("cache"));
        // From here on, every Window measures and clears this folder and not the real user cache;
        // real_job_reports_back redirects it only for its own run.
        builder::set_cache_dir(cache);

        // In a copied run the parent's APK comes from the environment and no other APK is made, so
        // `drift` and `other` stay empty there and copied runs only open pebble.
        if (in_copy()) {
            pebble = qEnvironmentVariable("TOSSVAULT_TEST_APK");
            return;
        }
        pebble = temp.filePath(QStringLiteral("pebblecourt.apk"));
        drift = temp.filePath(QStringLiteral("driftway2.apk"));
        other = temp.filePath(QStringLiteral("pebblecourt-2.2.0.apk"));
        QVERIFY(make_sample_apk(pebble, {"--game", "pebblecourt"}));
        QVERIFY(make_sample_apk(drift, {"--game", "driftway2"}));
        QVERIFY(make_sample_apk(other, {"--game", "pebblecourt", "--version", "2.2.0"}));
    }

    void init()
    {
        // Otherwise `held` would still point at jobs that belonged to the previous test's window.
        held.clear();
        // Each test starts with no cache folder at all; at_start, for example, may see "(0 MiB)"
        // on the button.
        QDir(cache).removeRecursively();
    }

    void cleanup()
    {
        // Measurements of one test must not land in the next one.
        QVERIFY2(QThreadPool::globalInstance()->waitForDone(background_ms),
                 "a cache measurement had not ended after 60 s");
        QCoreApplication::processEvents();
    }

    // --- Layout and states ---------------------------------------------

    void at_start()
    {
        // Built directly and checked before show(): before any event has been handled, the
        // measurement cannot have arrived yet.
        auto window = std::make_unique<Window>();
        // The measurement has not arrived yet.
        QCOMPARE(window->cache_button->text(), QStringLiteral("Clear cache"));
        // The "bytes" property is set only when a measurement arrives; until then it is invalid,
        // and the button shows no size.
        QVERIFY(!window->cache_button->property("bytes").isValid());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCOMPARE(window->windowTitle(), QStringLiteral("Tossvault Builder"));
        QVERIFY(window->acceptDrops());
        QCOMPARE(window->pages->currentWidget(), window->drop_area);
        QVERIFY(window->drop_area->isVisible());
        // The measurement may or may not have arrived by the time the window is exposed, so the
        // size in parentheses is optional. "&&" in a button text shows a single "&".
        QVERIFY2(QRegularExpression(QStringLiteral("^About\\|Clear cache( \\(0 MiB\\))?\\|Build && Install$"))
                     .match(visible_texts(*window))
                     .hasMatch(),
                 qPrintable(visible_texts(*window)));
        QVERIFY(!window->build_button->isEnabled());
        QVERIFY(window->cache_button->isEnabled());
        for (QWidget* hidden : {static_cast<QWidget*>(window->message_label),
                                static_cast<QWidget*>(window->advanced_button),
                                window->advanced_panel, window->progress_panel,
                                static_cast<QWidget*>(window->log_view)})
            QVERIFY(!hidden->isVisible());
        // The height is fitted to the contents and cannot be dragged.
        QVERIFY(window->minimumWidth() >= 520);
        // Minimum height equal to maximum height is how the window fixes its height; many tests
        // below check this pair after a change of state.
        QCOMPARE(window->minimumHeight(), window->maximumHeight());
        QCOMPARE(window->height(), window->minimumHeight());
        // One entry for each game the sample APKs are made for, pebblecourt and driftway2.
        QCOMPARE(window->games.size(), 2);
    }

    void build_button_and_menu()
    {
        auto window = make_window();
        QVERIFY(window);
        QToolButton* button = window->build_button;
        QCOMPARE(button->text(), QStringLiteral("Build && Install"));
        // MenuButtonPopup gives the button two parts: a click on the main part runs Build &&
        // Install (actions_fill_the_request clicks there), and the arrow opens the menu of the
        // other actions.
        QCOMPARE(button->popupMode(), QToolButton::MenuButtonPopup);
        QCOMPARE(button->toolButtonStyle(), Qt::ToolButtonTextOnly);
        QVERIFY(button->minimumWidth() >= 150);
        // Shown with one "&" and no mnemonic.
        QVERIFY(QKeySequence::mnemonic(button->text()).isEmpty());
        // Separators are recorded as "-" so that the grouping of the entries is compared too, not
        // only their texts.
        QStringList entries;
        for (const QAction* action : button->menu()->actions())
            entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(entries, (QStringList{"Build only (save the game to a folder)…", "-",
                                       "Build for Android (install on a connected device)",
                                       "Build Android APK only…", "-",
                                       "Build for Nintendo Switch (homebrew)…"}));
    }

    void height_follows_the_log()
    {
        auto window = make_window();
        QVERIFY(window);
        window->open_apk(pebble);
        const int fitted = window->height();
        // After opening an APK the window is pinned at exactly its fitted height.
        QCOMPARE(window->maximumHeight(), fitted);

        // A second pin with unchanged contents changes no limit.
        const QSize least = window->minimumSize();
        const QSize most = window->maximumSize();
        window->pin_size();
        QCOMPARE(window->minimumSize(), least);
        QCOMPARE(window->maximumSize(), most);

        // Shown by hand, so that it can be clicked without running a build.
        window->details_button->show();
        QTest::mouseClick(window->details_button, Qt::LeftButton);
        QVERIFY(window->log_view->isVisible());
        QCOMPARE(window->details_button->text(), QStringLiteral("Hide details"));
        // With the log open, the upper limit on the height is lifted, while the lower limit rises
        // above the fitted height to make room for the log.
        QCOMPARE(window->maximumHeight(), QWIDGETSIZE_MAX);
        QVERIFY(window->minimumHeight() > fitted);
        // The window can grow now, the log taking the room.
        const int log_height = window->log_view->height();
        window->resize(window->width(), window->height() + 200);
        // The 200 extra pixels all go to the log view; the other rows keep their heights.
        QTRY_COMPARE(window->log_view->height(), log_height + 200);
        // But not shrink below the log's minimum.
        window->resize(window->width(), 100);
        QTRY_COMPARE(window->height(), window->minimumHeight());
        // At the smallest allowed height, the log keeps its minimum of 160 pixels.
        QCOMPARE(window->log_view->height(), 160);

        QTest::mouseClick(window->details_button, Qt::LeftButton);
        QVERIFY(!window->log_view->isVisible());
        QCOMPARE(window->details_button->text(), QStringLiteral("Show details"));
        QCOMPARE(window->minimumHeight(), window->maximumHeight());
        // Closing the log returns to the fixed, fitted height, so the window shrinks back to where
        // it was before.
        QTRY_COMPARE(window->height(), fitted);
    }

    void long_word_widens_the_window()
    {
        auto window = make_window();
        QVERIFY(window);
        const int least = window->minimumWidth();
        // With short contents, the width floor is 520 pixels, which at_start checks only as a
        // lower bound.
        QCOMPARE(least, 520);
        // 160 W's form a single word that cannot wrap, so the label can only fit if the window
        // becomes wider.
        window->message_label->setText(QString(160, u'W'));
        window->message_label->show();
        window->pin_size();
        QVERIFY2(window->minimumWidth() > least, qPrintable(QString::number(window->minimumWidth())));
        QTRY_VERIFY(window->width() >= window->minimumWidth());
    }

    // --- Choosing an APK -----------------------------------------------

    void drag_acceptance_data()
    {
        // Taken from the rows below: a local file whose name ends in ".apk", in any case, is
        // accepted even behind another file, while remote URLs, folders, other suffixes and ".apk"
        // in a folder name only are refused.
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<bool>("accepted");

        const QString dir = QDir::tempPath();
        QTest::newRow("apk") << QList<QUrl>{QUrl::fromLocalFile(dir + "/game.apk")} << true;
        QTest::newRow("upper-case APK") << QList<QUrl>{QUrl::fromLocalFile(dir + "/GAME.APK")}
                                        << true;
        QTest::newRow("text first, apk second")
            << QList<QUrl>{QUrl::fromLocalFile(dir + "/notes.txt"),
                           QUrl::fromLocalFile(dir + "/game.apk")}
            << true;
        QTest::newRow("remote apk") << QList<QUrl>{QUrl("https://example.org/game.apk")} << false;
        QTest::newRow("zip") << QList<QUrl>{QUrl::fromLocalFile(dir + "/game.zip")} << false;
        QTest::newRow("folder") << QList<QUrl>{QUrl::fromLocalFile(dir)} << false;
        QTest::newRow("apk in the folder name only")
            << QList<QUrl>{QUrl::fromLocalFile(dir + "/x.apk/readme")} << false;
        // With no URLs, the mime data carries only the text "game.apk" (see drag_acceptance),
        // which must not be taken as a file.
        QTest::newRow("no urls") << QList<QUrl>{} << false;
    }
    void drag_acceptance()
    {
        QFETCH(QList<QUrl>, urls);
        QFETCH(bool, accepted);
        auto window = make_window();
        QVERIFY(window);

        QMimeData data;
        // An empty list is not set as URLs; the text is set instead, so the event still carries
        // data.
        if (!urls.isEmpty())
            data.setUrls(urls);
        else
            data.setText(QStringLiteral("game.apk"));
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // A new event starts out accepted, so it is set to refused first; afterwards only the
        // window's own handler can have accepted it.
        enter.setAccepted(false);
        QApplication::sendEvent(window.get(), &enter);
        QCOMPARE(enter.isAccepted(), accepted);
        // The drop area's highlight follows the acceptance: it is lit exactly when the drag is
        // accepted.
        QCOMPARE(window->drop_area->highlight, accepted);

        if (accepted) {
            // Leaving without a drop takes the highlight back.
            QDragLeaveEvent leave;
            QApplication::sendEvent(window.get(), &leave);
            QVERIFY(!window->drop_area->highlight);
        }
    }

    void drop_opens_the_first_apk()
    {
        auto window = make_window();
        QVERIFY(window);
        // The same file, named in upper case, behind a text file.
        const QString upper = temp.filePath(QStringLiteral("PEBBLE.APK"));
        // QFile::copy does not overwrite an existing file, so any earlier copy is removed first.
        QFile::remove(upper);
        QVERIFY(QFile::copy(pebble, upper));
        QMimeData data;
        // notes.txt does not exist. It only has to come first in the list, to show that the window
        // skips to the first APK.
        data.setUrls({QUrl::fromLocalFile(temp.filePath(QStringLiteral("notes.txt"))),
                      QUrl::fromLocalFile(upper)});

        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        QVERIFY(window->drop_area->highlight);
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &drop);

        QVERIFY(!window->drop_area->highlight);
        // The path is kept as dropped, upper-case name included, while the game is still
        // recognised from the file's contents.
        QCOMPARE(window->apk_path, upper);
        QCOMPARE(window->games.at(window->game_index).id, QStringLiteral("pebblecourt"));
        // Page 1 is the card of the opened game; page 0 is the drop area.
        QCOMPARE(window->pages->currentIndex(), 1);
        QCOMPARE(window->card_title->text(), QStringLiteral("Pebble Court"));
        QCOMPARE(window->card_title->toolTip(), QDir::toNativeSeparators(upper));
        QCOMPARE(window->card_details->text(), QStringLiteral("Version 2.1.3 (Android)"));
        QVERIFY(!window->card_icon->pixmap().isNull());
        QVERIFY(!window->message_label->isVisible());
        QVERIFY(window->advanced_button->isVisible());
        QVERIFY(!window->advanced_button->isChecked());
        QVERIFY(!window->advanced_panel->isVisible());
        QVERIFY(window->build_button->isEnabled());
        // Focus moves through the event loop, so it is waited for rather than checked at once.
        QTRY_VERIFY(window->build_button->hasFocus());
    }

    void refusal_shows_under_the_drop_area()
    {
        auto window = make_window();
        QVERIFY(window);
        window->open_apk(pebble);
        // The panel is opened before the refusal to show that a refused APK also closes it and
        // unchecks its button.
        window->advanced_button->setChecked(true);
        QVERIFY(window->advanced_panel->isVisible());

        // `other` is a supported game in a version that is not listed, so this is a refusal that
        // names the game.
        window->open_apk(other);
        // A refusal forgets the previous APK completely: no game is chosen and the path is empty,
        // so Build stays disabled.
        QCOMPARE(window->game_index, -1);
        QVERIFY(window->apk_path.isEmpty());
        QCOMPARE(window->pages->currentIndex(), 0);
        QVERIFY(window->message_label->isVisible());
        QVERIFY2(window->message_label->text().startsWith(
                     QStringLiteral("This is Pebble Court, but another version.")),
                 qPrintable(window->message_label->text()));
        QVERIFY(!window->build_button->isEnabled());
        QVERIFY(!window->advanced_button->isVisible());
        QVERIFY(!window->advanced_button->isChecked());
        QVERIFY(!window->advanced_panel->isVisible());
        // Fitted again to the smaller contents.
        QCOMPARE(window->minimumHeight(), window->maximumHeight());

        // Not an APK at all: the engine's own refusal.
        const QString text = temp.filePath(QStringLiteral("notes.apk"));
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("just text\n");
        file.close();
        // The name passes the ".apk" check, so the refusal must come from looking at the contents.
        window->open_apk(text);
        QCOMPARE(window->message_label->text(),
                 QStringLiteral("This file is not an APK, or it is damaged."));
    }

    void mods_of_the_game()
    {
        auto window = make_window();
        QVERIFY(window);
        window->open_apk(pebble);
        // The expected mods are read with the builder's own loader from the same sources as the
        // window, so the check follows whatever mods those sources hold.
        const QList<builder::Mod> mods = builder::load_mods(builder::source_dir(),
                                                            QStringLiteral("pebblecourt"));
        QVERIFY(mods.size() >= 3);
        QCOMPARE(window->mod_boxes.size(), mods.size());

        QWidget* container = window->mods_area->widget();
        for (qsizetype i = 0; i < mods.size(); ++i) {
            QCheckBox* box = window->mod_boxes.at(i);
            QCOMPARE(box->text(), mods[i].name);
            QCOMPARE(box->isChecked(), mods[i].on_by_default);
            // Each box carries its default state and its mod name as properties;
            // mods_in_the_request reads "mod" from them to build the expected request.
            QCOMPARE(box->property("default").toBool(), mods[i].on_by_default);
            QCOMPARE(box->property("mod").toString(), mods[i].name);
            QCOMPARE(box->toolTip(), mods[i].description);
            QCOMPARE(box->parentWidget(), container);
            // Each box is followed by its indented description.
            const int at = window->mods_layout->indexOf(box);
            // Boxes and labels alternate in the layout, so the label belongs at the index after
            // its box, and the layout has 2 × mods items in all.
            auto* label = qobject_cast<QLabel*>(window->mods_layout->itemAt(at + 1)->widget());
            QVERIFY(label);
            QCOMPARE(label->text(), mods[i].description);
            QCOMPARE(label->contentsMargins(), QMargins(24, 0, 0, 4));
        }
        QCOMPARE(window->mods_layout->count(), 2 * mods.size());
        // The area is as tall as its contents up to a cap of 260 pixels.
        QCOMPARE(window->mods_area->height(),
                 std::min(container->sizeHint().height(), 260));

        // Changed boxes and a chosen extra come back to the defaults when
        // the APK is opened again.
        for (QCheckBox* box : window->mod_boxes)
            box->setChecked(!box->isChecked());
        // Set directly, as if extra data had been chosen and the question answered, to check that
        // opening the APK again forgets both.
        window->extra = QStringLiteral("/somewhere/assets.zip");
        window->extra_asked = true;
        window->open_apk(pebble);
        QCOMPARE(window->mod_boxes.size(), mods.size());
        QCOMPARE(window->mods_layout->count(), 2 * mods.size());
        for (qsizetype i = 0; i < mods.size(); ++i)
            QCOMPARE(window->mod_boxes.at(i)->isChecked(), mods[i].on_by_default);
        QVERIFY(window->extra.isEmpty());
        QVERIFY(!window->extra_asked);

        // Another game gets its own mods.
        window->open_apk(drift);
        // The list is rebuilt for the new game rather than added to: its size equals driftway2's
        // own list.
        QCOMPARE(mod_names(*window).size(),
                 builder::load_mods(builder::source_dir(), QStringLiteral("driftway2")).size());
        QVERIFY(!mod_names(*window).contains(QStringLiteral("LongerRallies")));
    }

    void advanced_toggles_the_panel()
    {
        auto window = make_window();
        QVERIFY(window);
        window->open_apk(pebble);
        const int closed = window->height();
        QTest::mouseClick(window->advanced_button, Qt::LeftButton);
        QVERIFY(window->advanced_panel->isVisible());
        QCOMPARE(window->advanced_button->arrowType(), Qt::DownArrow);
        QVERIFY(window->height() > closed);
        // Fitted at the width the area really has, wrapped descriptions
        // included, up to 260 pixels; the rest scrolls.
        QWidget* container = window->mods_area->widget();
        // Recomputed on each call, since the area's width changes whenever the window is resized.
        auto fitted = [&] {
            return std::min(container->heightForWidth(window->mods_area->width()), 260);
        };
        QTRY_COMPARE(window->mods_area->height(), fitted());
        // The scroll range is the wrapped height at the viewport's width minus the visible height;
        // it is 0 when everything fits.
        QTRY_COMPARE(window->mods_area->verticalScrollBar()->maximum(),
                     container->heightForWidth(window->mods_area->viewport()->width())
                         - window->mods_area->height());
        // A wider window wraps less and needs less height.
        const int narrow = container->heightForWidth(window->mods_area->width());
        // A wider window gives the descriptions longer lines and fewer of them, which lowers the
        // wrapped height measured at the area's width.
        window->resize(1400, window->height());
        QTRY_COMPARE(window->width(), 1400);
        QTRY_COMPARE(window->mods_area->height(), fitted());
        QVERIFY(container->heightForWidth(window->mods_area->width()) < narrow);
        // Back at the 520-pixel floor, the height must follow again, up to the cap.
        window->resize(520, window->height());
        QTRY_COMPARE(window->mods_area->height(), fitted());
        QTest::mouseClick(window->advanced_button, Qt::LeftButton);
        QVERIFY(!window->advanced_panel->isVisible());
        QCOMPARE(window->advanced_button->arrowType(), Qt::RightArrow);
        // Closing the panel brings the window back to its height before the panel was opened.
        QTRY_COMPARE(window->height(), closed);
    }

    void choose_apk_with_the_dialog()
    {
        auto window = make_window();
        QVERIFY(window);
        QString proposed;
        {
            // Scoped, so this ModalAnswers stops polling before the next dialog is answered by
            // another one.
            ModalAnswers answers({pick(pebble, &proposed)});
            window->choose_apk();
            QVERIFY(all_answered(answers));
            QCOMPARE(answers.titles, QStringList{"Choose a game's APK"});
        }
        // The dialog proposes no name here, so the proposal is the Downloads folder alone.
        QCOMPARE(proposed, downloads);
        QCOMPARE(window->apk_path, pebble);
        QCOMPARE(window->pages->currentIndex(), 1);

        // A cancelled dialog changes nothing.
        ModalAnswers cancel({pick(QString())});
        window->choose_apk();
        QVERIFY(all_answered(cancel));
        QCOMPARE(window->apk_path, pebble);
        QCOMPARE(window->pages->currentIndex(), 1);
    }

    void drop_area_click_opens_the_dialog()
    {
        auto window = make_window();
        QVERIFY(window);
        ModalAnswers answers({pick(drift)});
        // A click on the drop area opens the same APK dialog that choose_apk opens.
        QTest::mouseClick(window->drop_area, Qt::LeftButton);
        QVERIFY(all_answered(answers));
        QCOMPARE(window->card_title->text(), QStringLiteral("Driftway 2"));
    }

    void missing_sources()
    {
        if (!in_copy()) {
            // Parent side: a tree with a CMakeLists.txt and a games folder but no game in it. The
            // child's window has no games and reports the sources as missing.
            QVERIFY(run_in_copy("missing_sources", [](const QString& source) {
                QVERIFY(QDir().mkpath(source + QStringLiteral("/games")));
                QFile cmake(source + QStringLiteral("/CMakeLists.txt"));
                QVERIFY(cmake.open(QIODevice::WriteOnly));
            }));
            return;
        }
        // Child side, run from the copy next to that tree.
        auto window = make_window();
        QVERIFY(window);
        QVERIFY(window->games.isEmpty());
        QVERIFY(window->message_label->isVisible());
        QCOMPARE(window->message_label->text(),
                 QStringLiteral("The game sources are missing next to the builder: ")
                     + QDir::toNativeSeparators(QCoreApplication::applicationDirPath()
                                                + QStringLiteral("/source")));
        QCOMPARE(window->pages->currentIndex(), 0);
        // APKs are still taken, and refused.
        window->open_apk(pebble);
        QCOMPARE(window->game_index, -1);
        QVERIFY(window->message_label->text().startsWith(
            QStringLiteral("This APK is not a supported game.")));
    }

    void mods_area_height_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("words");  // in each description
        // "many": 30 mods with short descriptions go past the 260-pixel cap, so the area scrolls.
        // "two, wrapped": two descriptions of 40 words each stay below the cap.
        QTest::newRow("many") << 30 << 3;
        QTest::newRow("two, wrapped") << 2 << 40;
    }
    void mods_area_height()
    {
        QFETCH(int, count);
        QFETCH(int, words);
        if (!in_copy()) {
            // The data tag is passed on, so the child runs only this row.
            const QByteArray function = "mods_area_height:" + QByteArray(QTest::currentDataTag());
            QVERIFY(run_in_copy(function.constData(), [&](const QString& source) {
                // One game, pebblecourt, with its game.json copied from the repository, and a
                // single mods header whose mod macro lines are written below.
                QVERIFY(QDir().mkpath(source + QStringLiteral("/games/pebblecourt")));
                QVERIFY(QDir().mkpath(source + QStringLiteral("/mods/some")));
                QFile cmake(source + QStringLiteral("/CMakeLists.txt"));
                QVERIFY(cmake.open(QIODevice::WriteOnly));
                QVERIFY(QFile::copy(QStringLiteral(TOSSVAULT_REPO_DIR
                                                   "/game-source/games/pebblecourt/game.json"),
                                    source + QStringLiteral("/games/pebblecourt/game.json")));
                QFile mods(source + QStringLiteral("/mods/some/some.hpp"));
                QVERIFY(mods.open(QIODevice::WriteOnly));
                // The description is "word" repeated `words` times, separated by spaces.
                const QString description = QStringList(words, QStringLiteral("word")).join(u' ');
                for (int i = 0; i < count; ++i)
                    mods.write(QStringLiteral("TOSSVAULT_MOD(m%1, \"Mod%2\", \"%3.\");\n")
                                   .arg(i)
                                   .arg(i, 2, 10, QLatin1Char('0'))
                                   .arg(description)
                                   .toUtf8());
            }));
            return;
        }
        auto window = make_window();
        QVERIFY(window);
        window->open_apk(pebble);
        QCOMPARE(window->mod_boxes.size(), count);
        QCOMPARE(window->mod_boxes.first()->text(), QStringLiteral("Mod00"));
        window->advanced_button->setChecked(true);
        QScrollBar* bar = window->mods_area->verticalScrollBar();
        QWidget* container = window->mods_area->widget();
        // Only the "many" row has more than ten mods.
        if (count > 10) {
            QCOMPARE(window->mods_area->height(), 260);
            QTRY_VERIFY(bar->isVisible());
            QVERIFY(bar->maximum() > 0);
        } else {
            // Just high enough for the wrapped descriptions: no scrolling
            // and no empty room below them.
            QTRY_COMPARE(window->mods_area->height(),
                         container->heightForWidth(window->mods_area->width()));
            QVERIFY(window->mods_area->height() < 260);
            QCOMPARE(bar->maximum(), 0);
            QVERIFY(!bar->isVisible());
        }
    }

    // --- Building ------------------------------------------------------

    void actions_fill_the_request_data()
    {
        // -1 is the button's main part; 0 to 3 index the menu's entries, separators left out.
        QTest::addColumn<int>("action");  // -1 the button, else the menu entry
        QTest::addColumn<bool>("android");
        QTest::addColumn<bool>("install");
        QTest::addColumn<bool>("nintendo_switch");
        QTest::addColumn<QString>("title");      // of the destination dialog
        QTest::addColumn<QString>("proposed");   // its proposal, below Downloads
        QTest::addColumn<QString>("answer");     // below the temporary folder

        // "Build only" answers with the folder "out". Its dialog proposes no name and, as checked
        // below, starts in the home folder; the two save dialogs propose a file name in Downloads.
        QTest::newRow("Build && Install") << -1 << false << true << false << QString() << QString()
                                          << QString();
        QTest::newRow("Build only") << 0 << false << false << false
                                    << "Choose where to save the game" << QString() << "out";
        QTest::newRow("Android, install") << 1 << true << true << false << QString() << QString()
                                          << QString();
        QTest::newRow("Android APK only") << 2 << true << false << false
                                          << "Save the Android package" << "Pebble Court.apk"
                                          << "saved.apk";
        QTest::newRow("Switch") << 3 << false << false << true
                                << "Save the Nintendo Switch homebrew"
                                << "tossvault-pebblecourt.nro" << "saved.nro";
    }
    void actions_fill_the_request()
    {
        QFETCH(int, action);
        QFETCH(bool, android);
        QFETCH(bool, install);
        QFETCH(bool, nintendo_switch);
        QFETCH(QString, title);
        QFETCH(QString, proposed);
        QFETCH(QString, answer);

        auto window = make_window();
        QVERIFY(window);
        // Relative, as a command line may give it.
        const QString relative = QDir::current().relativeFilePath(pebble);
        window->open_apk(relative);
        // "Build only" picks a folder, which must exist for the dialog to accept it.
        QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("out"))));

        QString offered;
        QList<ModalAnswers::Step> steps;
        if (!title.isEmpty())
            steps << pick(temp.filePath(answer), &offered);
        ModalAnswers answers(steps);
        if (action < 0) {
            // Clicked 20 pixels from the left edge, so the press lands on the main part of the
            // button and not on the menu arrow.
            QTest::mouseClick(window->build_button, Qt::LeftButton, {}, QPoint(20, 10));
        } else {
            // Separators are skipped, so the index matches the `action` column.
            QList<QAction*> entries;
            for (QAction* a : window->build_button->menu()->actions())
                if (!a->isSeparator())
                    entries << a;
            entries.at(action)->trigger();
        }
        QVERIFY(all_answered(answers));
        QCOMPARE(answers.unexpected, 0);
        QCOMPARE(answers.titles, title.isEmpty() ? QStringList() : QStringList{title});
        // The save dialogs propose their name below Downloads; the folder dialog proposes no name
        // and starts in the home folder.
        if (!proposed.isEmpty())
            QCOMPARE(offered, downloads + QLatin1Char('/') + proposed);
        else if (!title.isEmpty())
            QCOMPARE(offered, QDir::homePath());

        QVERIFY(window->job);
        // Exactly one job was created, and the window both owns it and holds it as its current
        // job.
        QCOMPARE(held.size(), 1);
        QCOMPARE(held.first(), window->job.data());
        QCOMPARE(window->job->parent(), window.get());
        const builder::Request& request = window->job->request;
        QCOMPARE(request.apk, pebble);
        QCOMPARE(request.game.id, QStringLiteral("pebblecourt"));
        QCOMPARE(request.game.title, QStringLiteral("Pebble Court"));
        QCOMPARE(request.android, android);
        QCOMPARE(request.install, install);
        QCOMPARE(request.nintendo_switch, nintendo_switch);
        QCOMPARE(request.output, answer.isEmpty() ? QString() : temp.filePath(answer));
        QVERIFY(!request.folder_export);
        QVERIFY(request.extra.isEmpty());
        QVERIFY(request.default_mods);
        // "Installs here" means installing on this machine: install without Android. Installing on
        // an Android device does not count.
        QCOMPARE(window->installs_here, install && !android);
    }

    void mods_in_the_request()
    {
        auto window = make_window();
        QVERIFY(window);
        window->open_apk(pebble);
        QStringList defaults;
        QCheckBox* on = nullptr;
        QCheckBox* off = nullptr;
        for (QCheckBox* box : window->mod_boxes) {
            if (box->isChecked()) {
                defaults << box->text();
                // The first checked box and the first unchecked box, so that each can be flipped
                // below.
                on = on ? on : box;
            } else {
                off = off ? off : box;
            }
        }
        QVERIFY(on && off);

        // Untouched, and touched back: the defaults.
        on->setChecked(false);
        on->setChecked(true);
        window->start(false, true, false);
        QVERIFY(window->job);
        QVERIFY(window->job->request.default_mods);
        QCOMPARE(window->job->request.mods, defaults);
        // Ending the job with a failure frees the window for the next start; QTRY waits until the
        // queued `finished` signal has been handled.
        finish(window->job, false, QStringLiteral("x"), QString());
        QTRY_VERIFY(!window->job);

        // One default mod off and another one on.
        on->setChecked(false);
        off->setChecked(true);
        window->start(false, true, false);
        QVERIFY(window->job);
        QVERIFY(!window->job->request.default_mods);
        QStringList expected;
        for (QCheckBox* box : window->mod_boxes)
            if (box->isChecked())
                expected << box->property("mod").toString();
        QCOMPARE(window->job->request.mods, expected);
        QVERIFY(!expected.contains(on->text()));
        QVERIFY(expected.contains(off->text()));
    }

    void cancelled_destination_starts_nothing()
    {
        auto window = make_window();
        QVERIFY(window);
        window->open_apk(drift);
        const QSize size = window->size();
        // drift has extra data, so the extra-data question comes first and is answered "Build
        // without"; then the save dialog is cancelled.
        ModalAnswers answers({press(QStringLiteral("Build without")), pick(QString())});
        window->start(false, false, false);
        QVERIFY(all_answered(answers));
        QCOMPARE(answers.titles, (QStringList{"Add extra data?", "Choose where to save the game"}));
        QVERIFY(!window->job);
        QVERIFY(held.isEmpty());
        QVERIFY(!window->progress_panel->isVisible());
        QVERIFY(window->build_button->isEnabled());
        // Nothing was laid out for a build, so the size is unchanged.
        QCOMPARE(window->size(), size);
        // The extra-data answer stays remembered.
        QVERIFY(window->extra_asked);
        // Any question would keep start() blocked until the poll rejected it, so the count is
        // final when start() returns.
        ModalAnswers none;
        window->start(false, true, false);
        QVERIFY(window->job);
        QCOMPARE(none.unexpected, 0);
    }

    void extra_data_question()
    {
        auto window = make_window();
        QVERIFY(window);

        // Not asked for a game without extra data.
        {
            ModalAnswers none;
            start_install(*window, pebble);
            QVERIFY(window->job);
            // Gives the poll a few ticks to notice a dialog that might still come up.
            QTest::qWait(50);
            QCOMPARE(none.unexpected, 0);
            finish(window->job, false, QStringLiteral("x"), QString());
            QTRY_VERIFY(!window->job);
        }

        window->open_apk(drift);
        // Cancel: nothing starts, and the question comes again.
        {
            // Cancel keeps extra_asked false, so the next start asks again.
            ModalAnswers answers({press(QMessageBox::Cancel)});
            window->start(false, true, false);
            QVERIFY(all_answered(answers));
            QVERIFY(!window->job);
            QVERIFY(!window->extra_asked);
        }
        // A ZIP, first with the file dialog cancelled, which asks again.
        const QString zip = temp.filePath(QStringLiteral("assets.zip"));
        // Only the path is checked, so an empty file is enough.
        QFile(zip).open(QIODevice::WriteOnly);
        {
            // Cancelling the ZIP dialog brings back the question itself, which is then answered a
            // second time.
            ModalAnswers answers({press(QStringLiteral("Choose ZIP…")), pick(QString()),
                                  press(QStringLiteral("Choose ZIP…")), pick(zip)});
            window->start(false, true, false);
            QVERIFY(all_answered(answers));
            QCOMPARE(answers.titles, (QStringList{"Add extra data?", "Choose the extra data",
                                                  "Add extra data?", "Choose the extra data"}));
        }
        QVERIFY(window->job);
        QCOMPARE(window->job->request.extra, zip);
        // The card names the chosen extra data, and its tooltip gives the full path.
        QCOMPARE(window->card_details->text(),
                 QStringLiteral("Version 1.4.0 (Android), extra data: assets.zip"));
        QCOMPARE(window->card_details->toolTip(), QDir::toNativeSeparators(zip));
        finish(window->job, false, QStringLiteral("x"), QString());
        QTRY_VERIFY(!window->job);

        // Asked once per opened APK.
        {
            ModalAnswers none;
            // Asked once per opened APK: the remembered ZIP is reused without a question.
            window->start(false, true, false);
            QVERIFY(window->job);
            QCOMPARE(window->job->request.extra, zip);
            QCOMPARE(none.unexpected, 0);
            finish(window->job, false, QStringLiteral("x"), QString());
            QTRY_VERIFY(!window->job);
        }

        // Opened anew: asked again; a folder this time, then without.
        window->open_apk(drift);
        QCOMPARE(window->card_details->text(), QStringLiteral("Version 1.4.0 (Android)"));
        const QString folder = temp.filePath(QStringLiteral("assets_service"));
        QVERIFY(QDir().mkpath(folder));
        {
            // A folder as extra data uses its own dialog with a different title.
            ModalAnswers answers({press(QStringLiteral("Choose folder…")), pick(folder)});
            window->start(false, true, false);
            QVERIFY(all_answered(answers));
            QCOMPARE(answers.titles,
                     (QStringList{"Add extra data?", "Choose the extra data folder"}));
            QVERIFY(window->job);
            QCOMPARE(window->job->request.extra, folder);
            finish(window->job, false, QStringLiteral("x"), QString());
            QTRY_VERIFY(!window->job);
        }
        window->open_apk(drift);
        {
            ModalAnswers answers({press(QStringLiteral("Build without"))});
            window->start(false, true, false);
            QVERIFY(all_answered(answers));
        }
        QVERIFY(window->job);
        QVERIFY(window->job->request.extra.isEmpty());
        // "Build without" is also shown on the card; no path means no tooltip.
        QCOMPARE(window->card_details->text(),
                 QStringLiteral("Version 1.4.0 (Android), without extra data"));
        QVERIFY(window->card_details->toolTip().isEmpty());
    }

    void extra_question_box()
    {
        auto window = make_window();
        QVERIFY(window);
        window->open_apk(drift);
        QString text;
        QStringList buttons;
        QAbstractButton* preferred = nullptr;
        ModalAnswers answers({[&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            text = box->text();
            for (QAbstractButton* b : box->buttons())
                buttons << b->text();
            preferred = box->defaultButton();
            QCOMPARE(box->icon(), QMessageBox::Question);
            QCOMPARE(box->textFormat(), Qt::RichText);
            // Cancel, so no job starts and the window is left as it was.
            QTimer::singleShot(0, box->button(QMessageBox::Cancel), &QAbstractButton::click);
        }});
        window->start(false, true, false);
        QVERIFY(all_answered(answers));
        QVERIFY(text.startsWith(QStringLiteral(
            "Do you have the game's extra data (the <i>assets_service</i> folder)?")));
        QVERIFY(text.endsWith(QStringLiteral("some backgrounds are simplified.")));
        QVERIFY(buttons.contains(QStringLiteral("Choose ZIP…")));
        QVERIFY(buttons.contains(QStringLiteral("Choose folder…")));
        QVERIFY(buttons.contains(QStringLiteral("Build without")));
        // Four buttons: the three named ones plus Cancel.
        QCOMPARE(buttons.size(), 4);
        QVERIFY(preferred);
        QCOMPARE(preferred->text(), QStringLiteral("Choose ZIP…"));
    }

    void building_state()
    {
        auto window = make_window();
        QVERIFY(window);
        // Leftovers from an earlier run, which starting a build has to clear.
        window->log_view->appendPlainText(QStringLiteral("old line"));
        window->message_label->setText(QStringLiteral("old"));
        window->message_label->show();
        Job* job = start_install(*window, pebble);
        QVERIFY(job);

        QVERIFY(window->progress_panel->isVisible());
        QVERIFY(window->cancel_button->isVisible());
        QVERIFY(window->cancel_button->isEnabled());
        QVERIFY(!window->build_button->isEnabled());
        QVERIFY(!window->pages->isEnabled());
        QVERIFY(!window->cache_button->isEnabled());
        QVERIFY(!window->advanced_panel->isEnabled());
        QVERIFY(window->details_button->isVisible());
        QVERIFY(!window->message_label->isVisible());
        QVERIFY(window->log_view->toPlainText().isEmpty());
        QCOMPARE(window->progress_bar->value(), 0);
        QCOMPARE(window->status_label->text(), QStringLiteral("Starting"));
        QVERIFY(window->time_left_label->text().isEmpty());
        // The log stays hidden while building, so the height is still fixed.
        QCOMPARE(window->minimumHeight(), window->maximumHeight());

        // Everything that would start or open something refuses.
        ModalAnswers none;
        window->start(false, true, false);
        window->choose_apk();
        window->clear_cache();
        QTest::mouseClick(window->drop_area, Qt::LeftButton);
        // Gives the poll time to notice a dialog that the click on the drop area might open later.
        QTest::qWait(50);
        QCOMPARE(none.unexpected, 0);
        QCOMPARE(held.size(), 1);
        QCOMPARE(window->job.data(), job);

        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(drift)});
        // A drop is refused during a build as well, with no highlight.
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        enter.setAccepted(false);
        QApplication::sendEvent(window.get(), &enter);
        QVERIFY(!enter.isAccepted());
        QVERIFY(!window->drop_area->highlight);
    }

    void time_left_data()
    {
        QTest::addColumn<qint64>("eta");
        QTest::addColumn<QString>("text");
        // Negative means no estimate. Below 60 s the text reads "less than a minute". Up to 5399 s
        // it gives minutes rounded to the nearest whole minute (89 gives 1, 90 gives 2). From 5400
        // s it gives hours and minutes, where 7170 s = 119.5 minutes rounds to 120 = "2 h 0 min".
        QTest::newRow("none") << qint64(-1) << QString();
        QTest::newRow("0") << qint64(0) << "less than a minute left";
        QTest::newRow("59") << qint64(59) << "less than a minute left";
        QTest::newRow("60") << qint64(60) << "about 1 min left";
        QTest::newRow("89") << qint64(89) << "about 1 min left";
        QTest::newRow("90") << qint64(90) << "about 2 min left";
        QTest::newRow("5399") << qint64(5399) << "about 90 min left";
        QTest::newRow("5400") << qint64(5400) << "about 1 h 30 min left";
        QTest::newRow("7200") << qint64(7200) << "about 2 h 0 min left";
        QTest::newRow("7169") << qint64(7169) << "about 1 h 59 min left";
        QTest::newRow("7170 rounds to the next hour") << qint64(7170) << "about 2 h 0 min left";
        QTest::newRow("36000") << qint64(36000) << "about 10 h 0 min left";
    }
    void time_left()
    {
        QFETCH(qint64, eta);
        QFETCH(QString, text);
        QCOMPARE(builder::time_left_text(eta), text);
    }

    void progress_and_log_from_the_worker()
    {
        auto window = make_window();
        QVERIFY(window);
        Job* job = start_install(*window, pebble);
        QVERIFY(job);
        from_worker([job] {
            Q_EMIT job->log_line(QStringLiteral("first line"));
            Q_EMIT job->progress(0.4567, QStringLiteral("Compiling"), 95);
            Q_EMIT job->log_line(QStringLiteral("second line"));
        });
        // The signals were queued from another thread, so QTRY runs the event loop until they
        // arrive; the two log lines keep their order.
        QTRY_COMPARE(window->log_view->toPlainText(), QStringLiteral("first line\nsecond line"));
        // The bar runs from 0 to 1000: 0.4567 gives 456, truncated, and its text shows the
        // truncated percentage, 45 %. The 95 s left round to about 2 minutes.
        QCOMPARE(window->progress_bar->value(), 456);
        QCOMPARE(window->progress_bar->text(), QStringLiteral("45 %"));
        QCOMPARE(window->status_label->text(), QStringLiteral("Compiling"));
        QCOMPARE(window->time_left_label->text(), QStringLiteral("about 2 min left"));

        // An estimate of -1 clears the time-left text while the status still changes.
        from_worker([job] { Q_EMIT job->progress(0.5, QStringLiteral("Linking"), -1); });
        QTRY_COMPARE(window->status_label->text(), QStringLiteral("Linking"));
        QVERIFY(window->time_left_label->text().isEmpty());
    }

    void log_keeps_the_last_lines()
    {
        auto window = make_window();
        QVERIFY(window);
        Job* job = start_install(*window, pebble);
        QVERIFY(job);
        from_worker([job] {
            for (int i = 0; i < 5100; ++i)
                Q_EMIT job->log_line(QStringLiteral("line %1").arg(i));
        });
        QTRY_COMPARE(window->log_view->document()->lastBlock().text(), QStringLiteral("line 5099"));
        QCOMPARE(window->log_view->document()->blockCount(), 5000);
        QCOMPARE(window->log_view->document()->firstBlock().text(), QStringLiteral("line 100"));
    }

    void results_data()
    {
        QTest::addColumn<bool>("android");
        QTest::addColumn<bool>("install");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("with_path");
        QTest::addColumn<bool>("play");
        QTest::addColumn<bool>("folder");

        // Columns are android, install, ok, with_path, play and folder. Play appears only for a
        // game installed on this machine; the folder button appears only when there is a result
        // path.
        QTest::newRow("installed here") << false << true << true << true << true << true;
        QTest::newRow("Android APK saved") << true << false << true << true << false << true;
        QTest::newRow("installed on a device") << true << true << true << false << false << false;
        QTest::newRow("failed") << false << true << false << false << false << false;
    }
    void results()
    {
        QFETCH(bool, android);
        QFETCH(bool, install);
        QFETCH(bool, ok);
        QFETCH(bool, with_path);
        QFETCH(bool, play);
        QFETCH(bool, folder);

        auto window = make_window();
        QVERIFY(window);
        window->open_apk(pebble);
        const QString saved = temp.filePath(QStringLiteral("result.apk"));
        // Only the APK-only action asks for a destination.
        ModalAnswers answers(install ? QList<ModalAnswers::Step>{}
                                     : QList<ModalAnswers::Step>{pick(saved)});
        window->start(android, install, false);
        QVERIFY(all_answered(answers));
        // A QPointer, to see the window delete the job.
        QPointer<Job> job = window->job;
        QVERIFY(job);
        const QString message = ok ? QStringLiteral("Pebble Court is ready.")
                                   : QStringLiteral("Cannot configure the game.");
        const QString path = with_path ? saved : QString();
        finish(job, ok, message, path);

        QTRY_VERIFY(!window->job);
        QTRY_VERIFY(!job);  // deleted once the event loop had it
        QCOMPARE(window->result_path, path);
        QVERIFY(window->message_label->isVisible());
        QCOMPARE(window->message_label->text(), message);
        QCOMPARE(window->play_button->isVisible(), play);
        QCOMPARE(window->folder_button->isVisible(), folder);
        // The progress panel stays visible, at 100 %, only after a success.
        QCOMPARE(window->progress_panel->isVisible(), ok);
        QVERIFY(!window->cancel_button->isVisible());
        QVERIFY(window->details_button->isVisible());
        QVERIFY(window->build_button->isEnabled());
        QVERIFY(window->pages->isEnabled());
        QVERIFY(window->cache_button->isEnabled());
        QVERIFY(window->advanced_panel->isEnabled());
        if (ok) {
            QCOMPARE(window->progress_bar->value(), 1000);
            QCOMPARE(window->status_label->text(), QStringLiteral("Done"));
            QVERIFY(window->time_left_label->text().isEmpty());
        }
        QCOMPARE(window->minimumHeight(), window->maximumHeight());

        // A new build can start right away and hides the old result.
        window->start(false, true, false);
        QVERIFY(window->job);
        QVERIFY(!window->play_button->isVisible());
        QVERIFY(!window->folder_button->isVisible());
        QVERIFY(!window->message_label->isVisible());
    }

    void failure_offers_the_log()
    {
        auto window = make_window();
        QVERIFY(window);
        Job* job = start_install(*window, pebble);
        QVERIFY(job);
        // `finished` without worker_ended: the result still shows at once, while the job object
        // waits for the worker's end.
        from_worker([job] {
            Q_EMIT job->log_line(QStringLiteral("cmake: error"));
            Q_EMIT job->finished(false, QStringLiteral("Cannot build the game."), QString());
        });
        QTRY_VERIFY(!window->job);
        // After a failure the progress panel is hidden and the log is offered instead.
        QVERIFY(!window->progress_panel->isVisible());
        QVERIFY(window->details_button->isVisible());
        QCOMPARE(window->details_button->text(), QStringLiteral("Show details"));
        QTest::mouseClick(window->details_button, Qt::LeftButton);
        QVERIFY(window->log_view->isVisible());
        QCOMPARE(window->log_view->toPlainText(), QStringLiteral("cmake: error"));
        QCOMPARE(window->details_button->text(), QStringLiteral("Hide details"));
    }

    void cancel_button()
    {
        auto window = make_window();
        QVERIFY(window);
        Job* job = start_install(*window, pebble);
        QVERIFY(job);
        QVERIFY(!job->cancel.load());
        QTest::mouseClick(window->cancel_button, Qt::LeftButton);
        // Cancelling only sets the job's atomic flag, which the worker reads; the window then
        // waits for `finished`.
        QVERIFY(job->cancel.load());
        // The button is disabled after one press, so it cannot be pressed twice.
        QVERIFY(!window->cancel_button->isEnabled());
        QCOMPARE(window->status_label->text(), QStringLiteral("Cancelling…"));
        finish(job, false, QStringLiteral("Cancelled"), QString());
        QTRY_VERIFY(!window->job);
        QCOMPARE(window->message_label->text(), QStringLiteral("Cancelled"));
        QVERIFY(window->isVisible());
    }

    void close_during_a_build()
    {
        auto window = make_window();
        QVERIFY(window);
        Job* job = start_install(*window, pebble);
        QVERIFY(job);

        // No: the build goes on and the window stays.
        {
            QString text;
            ModalAnswers answers({press(QMessageBox::No, &text)});
            // close() returns false because the close event was ignored while the question was
            // open.
            QVERIFY(!window->close());
            QVERIFY(all_answered(answers));
            QCOMPARE(answers.titles, QStringList{"Cancel the build?"});
            QCOMPARE(text, QStringLiteral("A build is running. Cancel it and quit?"));
        }
        QVERIFY(window->isVisible());
        QVERIFY(!job->cancel.load());
        // quit_when_done is what later closes the window when the job ends; "No" must not set it.
        QVERIFY(!window->quit_when_done);

        // Yes: cancelled, and the window closes once the job has finished.
        {
            ModalAnswers answers({press(QMessageBox::Yes)});
            // Still false with "Yes": the window cancels the job but waits for it before closing.
            QVERIFY(!window->close());
            QVERIFY(all_answered(answers));
        }
        QVERIFY(window->isVisible());
        QVERIFY(job->cancel.load());
        QCOMPARE(window->status_label->text(), QStringLiteral("Cancelling…"));
        // Unlike a press on the Cancel button, which disables itself, cancelling through this
        // question leaves the button enabled.
        QVERIFY(window->cancel_button->isEnabled());
        finish(job, false, QStringLiteral("Cancelled"), QString());
        // The job's end closes the window, since a quit was requested.
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(!window->job);

        // Without a build the window just closes.
        auto idle = make_window();
        QVERIFY(idle);
        ModalAnswers none;
        // With no job, close() succeeds at once and asks nothing.
        QVERIFY(idle->close());
        QCOMPARE(none.unexpected, 0);
    }

    void build_ends_while_the_question_is_open()
    {
        auto window = make_window();
        QVERIFY(window);
        QPointer<Job> job = start_install(*window, pebble);
        QVERIFY(job);
        ModalAnswers answers({[&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            // The job's end is delivered inside the question's event loop,
            // before the answer.
            finish(job, true, QStringLiteral("Pebble Court is ready."), QString());
            QTimer::singleShot(50, box->button(QMessageBox::Yes), &QAbstractButton::click);
        }});
        // The return value is not checked: whether the close succeeded at once depends on the job
        // having already ended.
        window->close();
        QVERIFY(all_answered(answers));
        // Nothing is left to cancel; the window does not wait for anything.
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(!window->job);
    }

    void job_outlives_its_worker()
    {
        // `finished` arrives while the worker is still inside run(): the
        // window shows the result at once but keeps the job object until the
        // worker has ended, also when a quit is waiting.
        auto window = make_window();
        QVERIFY(window);
        QPointer<Job> job = start_install(*window, pebble);
        QVERIFY(job);
        {
            ModalAnswers answers({press(QMessageBox::Yes)});
            QVERIFY(!window->close());
            QVERIFY(all_answered(answers));
        }
        // Only `finished`, with no worker_ended yet.
        from_worker([job = job.data()] {
            Q_EMIT job->finished(false, QStringLiteral("Cancelled"), QString());
        });
        QTRY_VERIFY(!window->job);
        QTest::qWait(50);
        // Fifty milliseconds later the job object still exists, since its worker has not ended.
        QVERIFY(job);
        QVERIFY(window->isVisible());
        // Closing again while the worker is leaving asks nothing.
        ModalAnswers none;
        // A quit is already waiting, so closing again asks nothing and still waits.
        QVERIFY(!window->close());
        QCOMPARE(none.unexpected, 0);

        // The worker's end deletes the job and carries out the quit that was waiting.
        from_worker([job = job.data()] { Q_EMIT job->worker_ended(); });
        QTRY_VERIFY(!job);
        QTRY_VERIFY(!window->isVisible());
    }

    void result_shows_before_the_worker_ends()
    {
        auto window = make_window();
        QVERIFY(window);
        QPointer<Job> job = start_install(*window, pebble);
        QVERIFY(job);
        from_worker([job = job.data()] {
            Q_EMIT job->finished(true, QStringLiteral("Pebble Court is ready."), QString());
        });
        QTRY_VERIFY(window->message_label->isVisible());
        QCOMPARE(window->message_label->text(), QStringLiteral("Pebble Court is ready."));
        QVERIFY(!window->job);
        QTest::qWait(50);
        QVERIFY(job);
        // A window closed now, with no build running, still waits for the worker.
        QVERIFY(!window->close());
        QVERIFY(window->isVisible());
        from_worker([job = job.data()] { Q_EMIT job->worker_ended(); });
        QTRY_VERIFY(!job);
        QTRY_VERIFY(!window->isVisible());
    }

    void real_job_reports_back()
    {
        // The job's own worker this time. A cache below a plain file cannot
        // be made, so the build ends early, on the worker thread, without
        // any download.
        const QString blocker = temp.filePath(QStringLiteral("blocker"));
        // A plain file where the cache's parent folder should be makes creating the cache fail.
        QFile(blocker).open(QIODevice::WriteOnly);
        builder::set_cache_dir(blocker + QStringLiteral("/cache"));
        // The scope guard restores the shared cache folder even if a check below returns early.
        auto restore = qScopeGuard([this] { builder::set_cache_dir(cache); });

        // A plain Window, with start_job left as it is, so the job's real worker runs.
        Window window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.open_apk(pebble);
        window.start(false, true, false);
        QPointer<Job> job = window.job;
        QVERIFY(job);
        // The job must outlive its worker's return from run(): it is deleted
        // only after worker_ended, and by then the worker thread has ended.
        // Written on the worker, read here only after the queued signals that
        // follow it; a cleared pointer means the ended thread was deleted.
        QPointer<QThread> worker;
        bool seen_worker = false;
        // A direct connection runs on the emitting thread, so this records the worker's own
        // thread.
        connect(job, &Job::finished, job,
                [&] { worker = QThread::currentThread(); seen_worker = true; },
                Qt::DirectConnection);
        bool ended = false;
        bool worker_gone = false;
        // Connected to the test object, so this runs on the main thread after the queued signal.
        // worker_gone requires that the worker thread is not this one and that it has either been
        // deleted or finishes within background_ms.
        connect(job, &Job::worker_ended, this, [&] {
            ended = true;
            worker_gone = seen_worker && worker != QThread::currentThread()
                          && (!worker || worker->wait(QDeadlineTimer(background_ms)));
        });
        bool deleted_after_end = false;
        // True only if the job is destroyed after worker_ended has been handled.
        connect(job, &QObject::destroyed, this, [&] { deleted_after_end = ended; });
        QTRY_VERIFY_WITH_TIMEOUT(!window.job, background_ms);
        QTRY_VERIFY_WITH_TIMEOUT(!job, background_ms);
        QVERIFY(ended);
        QVERIFY(worker_gone);
        QVERIFY(deleted_after_end);
        QVERIFY(window.message_label->isVisible());
        QVERIFY(!window.message_label->text().isEmpty());
        QVERIFY(!window.progress_panel->isVisible());
        QVERIFY(window.details_button->isVisible());
        QVERIFY(window.build_button->isEnabled());
        const QStringList log = window.log_view->toPlainText().split(u'\n');
        QVERIFY2(log.size() >= 2, qPrintable(log.join(u'|')));
        // The last log line repeats the message shown in the window, prefixed with "error: ".
        QCOMPARE(log.last(), QStringLiteral("error: ") + window.message_label->text());
    }

    void show_in_folder_data()
    {
        QTest::addColumn<QString>("result");  // below the temporary folder
        QTest::addColumn<QString>("opened");
        // A folder is opened itself. A file, an .app bundle or a path that no longer exists opens
        // the folder that contains it.
        QTest::newRow("folder") << "out/game" << "out/game";
        QTest::newRow("file") << "out/game.nro" << "out";
        QTest::newRow("bundle") << "out/Pebble Court.app" << "out";
        QTest::newRow("gone") << "out/vanished" << "out";
    }
    void show_in_folder()
    {
        QFETCH(QString, result);
        QFETCH(QString, opened);
        QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("out/game"))));
        QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("out/Pebble Court.app/Contents"))));
        // An empty file, so the result is a file rather than a folder.
        QFile(temp.filePath(QStringLiteral("out/game.nro"))).open(QIODevice::WriteOnly);

        UrlCatcher catcher;
        // Routes file URLs to catcher.open instead of the desktop's file manager.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        auto window = make_window();
        QVERIFY(window);
        Job* job = start_install(*window, pebble);
        QVERIFY(job);
        finish(job, true, QStringLiteral("done"), temp.filePath(result));
        QTRY_VERIFY(window->folder_button->isVisible());
        QTest::mouseClick(window->folder_button, Qt::LeftButton);
        // Removed before the comparison, so a failing QCOMPARE does not leave the handler pointing
        // at a catcher that is about to be destroyed.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(temp.filePath(opened))});
    }

    void play_starts_the_installed_game()
    {
        // A bundle laid out as installation writes it, whose executable
        // leaves a mark where it ran.
        const QString bundle = temp.filePath(QStringLiteral("Applications/Pebble Court.app"));
        const QString mark = temp.filePath(QStringLiteral("played"));
        QVERIFY(QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS")));
        QFile plist(bundle + QStringLiteral("/Contents/Info.plist"));
        QVERIFY(plist.open(QIODevice::WriteOnly));
        plist.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                    "<plist version=\"1.0\"><dict>\n"
                    "<key>CFBundleName</key><string>Pebble Court</string>\n"
                    "<key>CFBundleExecutable</key><string>pebblecourt</string>\n"
                    "</dict></plist>\n");
        plist.close();
        QFile game(bundle + QStringLiteral("/Contents/MacOS/pebblecourt"));
        QVERIFY(game.open(QIODevice::WriteOnly));
        // The script writes its working directory to `mark`, which shows both that it ran and
        // where.
        game.write("#!/bin/sh\npwd > '" + QFile::encodeName(mark) + "'\n");
        game.close();
        QVERIFY(game.setPermissions(game.permissions() | QFile::ExeOwner));
        // The executable is found through the CFBundleExecutable entry in Contents/Info.plist.
        QCOMPARE(builder::platform::bundle_executable(bundle),
                 bundle + QStringLiteral("/Contents/MacOS/pebblecourt"));

        auto window = make_window();
        QVERIFY(window);
        Job* job = start_install(*window, pebble);
        QVERIFY(job);
        finish(job, true, QStringLiteral("Pebble Court is installed."), bundle);
        QTRY_VERIFY(window->play_button->isVisible());
        QTest::mouseClick(window->play_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mark), background_ms);
        QFile ran(mark);
        QVERIFY(ran.open(QIODevice::ReadOnly));
        // The game was started in the test's own working directory.
        QCOMPARE(ran.readAll().trimmed(), QFile::encodeName(QDir::currentPath()));
    }

    void bundle_executable_stays_inside_data()
    {
        QTest::addColumn<QByteArray>("dict");
        QTest::addColumn<bool>("found");
        // The value must be a plain name inside Contents/MacOS. ".." parts, absolute paths, a
        // non-string value directly after the key, or a missing key all give an empty result.
        QTest::newRow("plain name") << QByteArray("<key>CFBundleExecutable</key><string>g</string>")
                                    << true;
        QTest::newRow("climbs out")
            << QByteArray("<key>CFBundleExecutable</key><string>../../../bin/sh</string>") << false;
        QTest::newRow("dot dot") << QByteArray("<key>CFBundleExecutable</key><string>..</string>")
                                 << false;
        QTest::newRow("absolute")
            << QByteArray("<key>CFBundleExecutable</key><string>/bin/sh</string>") << false;
        // Only the element right after the key counts; a later string does not.
        QTest::newRow("not a string")
            << QByteArray("<key>CFBundleExecutable</key><array/><string>g</string>") << false;
        QTest::newRow("missing") << QByteArray("<key>CFBundleName</key><string>g</string>")
                                 << false;
    }
    void bundle_executable_stays_inside()
    {
        QFETCH(QByteArray, dict);
        QFETCH(bool, found);
        QTemporaryDir bundle;
        QVERIFY(QDir().mkpath(bundle.filePath(QStringLiteral("Contents/MacOS"))));
        QFile plist(bundle.filePath(QStringLiteral("Contents/Info.plist")));
        QVERIFY(plist.open(QIODevice::WriteOnly));
        plist.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + dict + "</dict></plist>");
        plist.close();
        const QString executable = builder::platform::bundle_executable(bundle.path());
        QCOMPARE(executable.isEmpty(), !found);
        if (found)
            QCOMPARE(executable, bundle.path() + QStringLiteral("/Contents/MacOS/g"));
        // Nothing there to start, so nothing starts.
        QVERIFY(!builder::platform::open_app(bundle.path()));
    }

    // --- About and the cache -------------------------------------------

    void about_box()
    {
        auto window = make_window();
        QVERIFY(window);
        int width = 0;
        QString text;
        bool links = false;
        Qt::TextInteractionFlags flags;
        ModalAnswers answers({[&](QWidget* modal) {
            width = modal->minimumWidth();
            auto* label = modal->findChild<QLabel*>();
            QVERIFY(label);
            text = label->text();
            links = label->openExternalLinks();
            flags = label->textInteractionFlags();
            // Escape is sent after the step returns, so the box closes the way a user would close
            // it.
            QTimer::singleShot(0, modal, [modal] { QTest::keyClick(modal, Qt::Key_Escape); });
        }});
        QPushButton* about = nullptr;
        // The About button is found by its text, since no member of the window is used for it
        // here.
        for (QPushButton* b : window->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("About"))
                about = b;
        QVERIFY(about);
        QTest::mouseClick(about, Qt::LeftButton);
        QVERIFY(all_answered(answers));
        QCOMPARE(answers.titles, QStringList{"About Tossvault Builder"});
        QVERIFY(width >= 460);
        QVERIFY(links);
        QCOMPARE(flags, Qt::TextBrowserInteraction);
        QVERIFY(text.startsWith(QStringLiteral("<h3>hurlwing</h3>")));
        QVERIFY(text.contains(QStringLiteral("<a href=\"http")));
        // An exact count of the table's rows, so listing a component more or less changes it.
        QCOMPARE(text.count(QStringLiteral("<tr>")), 21);
        QVERIFY(text.contains(
            QStringLiteral("<tr><td>KDE Breeze style</td><td>&nbsp;GPL 2.0 or later</td></tr>")));
        QVERIFY(text.contains(QStringLiteral("<td>Mesa, libdrm (Switch)</td><td>&nbsp;MIT</td>")));
        QVERIFY(text.endsWith(QStringLiteral("devkitPro's package lists.</p>")));
        // Closed with Escape and gone.
        QVERIFY(window->findChildren<QDialog*>().isEmpty());
    }

    void cache_size_on_the_button()
    {
        QVERIFY(QDir().mkpath(cache + QStringLiteral("/tools/x")));
        QFile big(cache + QStringLiteral("/tools/x/archive"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        // 3 MiB of length: "bytes" holds the exact count, and the button rounds it to whole MiB.
        QVERIFY(big.resize(3 * 1024 * 1024));
        big.close();

        // held_window, so the check below happens before any event has been handled.
        auto window = held_window();
        // Before the measurement; showing the window runs the event loop,
        // which may already deliver it.
        QCOMPARE(window->cache_button->text(), QStringLiteral("Clear cache"));
        QVERIFY(!window->cache_button->property("bytes").isValid());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_COMPARE_WITH_TIMEOUT(window->cache_button->text(),
                                  QStringLiteral("Clear cache (3 MiB)"), background_ms);
        QCOMPARE(window->cache_button->property("bytes").toLongLong(), 3 * 1024 * 1024);

        // No: nothing goes, the button stays.
        {
            QString text;
            ModalAnswers answers({press(QMessageBox::No, &text)});
            QTest::mouseClick(window->cache_button, Qt::LeftButton);
            QVERIFY(all_answered(answers));
            QCOMPARE(answers.titles, QStringList{"Clear the cache?"});
            QCOMPARE(text, QStringLiteral(
                "Delete the downloaded build tools and build files (3 MiB)?\n\nInstalled games "
                "stay. The next build downloads and compiles everything again, so it takes "
                "longer."));
        }
        QVERIFY(big.exists());
        QCOMPARE(window->cache_button->text(), QStringLiteral("Clear cache (3 MiB)"));

        // Yes: the folder goes, and the new measurement says so.
        {
            ModalAnswers answers({press(QMessageBox::Yes)});
            QTest::mouseClick(window->cache_button, Qt::LeftButton);
            QVERIFY(all_answered(answers));
        }
        // The whole cache folder is deleted, not only its contents.
        QVERIFY(!QFileInfo::exists(cache));
        QTRY_COMPARE_WITH_TIMEOUT(window->cache_button->text(),
                                  QStringLiteral("Clear cache (0 MiB)"), background_ms);
        QCOMPARE(window->cache_button->property("bytes").toLongLong(), 0);

        // A build's end measures again.
        Job* job = start_install(*window, pebble);
        QVERIFY(!window->cache_button->isEnabled());
        // The cache was deleted above, so it is recreated before it grows to 5 MiB while the build
        // runs.
        QVERIFY(QDir().mkpath(cache));
        QFile grown(cache + QStringLiteral("/grown"));
        QVERIFY(grown.open(QIODevice::WriteOnly));
        QVERIFY(grown.resize(5 * 1024 * 1024));
        grown.close();
        // The build's end starts a new measurement, which now finds the 5 MiB.
        finish(job, true, QStringLiteral("done"), QString());
        QTRY_COMPARE_WITH_TIMEOUT(window->cache_button->text(),
                                  QStringLiteral("Clear cache (5 MiB)"), background_ms);
    }

    void clear_before_the_first_measurement()
    {
        QVERIFY(QDir().mkpath(cache));
        auto window = std::make_unique<Window>();
        window->show();
        QString text;
        ModalAnswers answers({press(QMessageBox::No, &text)});
        // Straight away, before the measurement could have arrived.
        window->clear_cache();
        QVERIFY(all_answered(answers));
        // Before any measurement the size reads as 0 MiB.
        QVERIFY(text.startsWith(
            QStringLiteral("Delete the downloaded build tools and build files (0 MiB)?")));
        // "No" keeps the folder.
        QVERIFY(QFileInfo::exists(cache));
    }

    void late_measurement_after_the_window()
    {
        QVERIFY(QDir().mkpath(cache));
        // 200 empty files: the measurement takes a moment, but the correct total is 0 MiB.
        for (int i = 0; i < 200; ++i)
            QFile(cache + QStringLiteral("/f%1").arg(i)).open(QIODevice::WriteOnly);
        // Destroyed before its measurement lands; the result must not touch it.
        for (int i = 0; i < 5; ++i)
            delete new Window;
        // Waits for every measurement, including those started by the deleted windows.
        QVERIFY2(QThreadPool::globalInstance()->waitForDone(background_ms),
                 "a cache measurement had not ended after 60 s");
        // Delivers any result posted for the deleted windows before a new window exists.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        // A window made afterwards gets its own result only.
        auto window = make_window();
        QVERIFY(window);
        // The files are empty, so its own result is 0 MiB.
        QTRY_COMPARE_WITH_TIMEOUT(window->cache_button->text(),
                                  QStringLiteral("Clear cache (0 MiB)"), background_ms);
    }

    // --- Pictures ------------------------------------------------------

    // Not a check: with TOSSVAULT_SCREENSHOTS naming a folder, saves the
    // window in its main states there, in the real look (run it under a
    // real X server with QT_QPA_PLATFORM=xcb).
    void screenshots()
    {
        const QString folder = qEnvironmentVariable("TOSSVAULT_SCREENSHOTS");
        if (folder.isEmpty())
            QSKIP("TOSSVAULT_SCREENSHOTS is not set");
        // A dark picture: the user's own KDE colours, being Breeze Dark.
        if (qEnvironmentVariable("TOSSVAULT_SCREENSHOT_PREFIX").contains(QStringLiteral("dark"))) {
            // The dark colours are read from kdeglobals in the temporary config folder. The first
            // use_breeze makes the compiled-in scheme file available under ":/breeze"; the second,
            // below, then picks up the copied scheme.
            const QString globals = qEnvironmentVariable("XDG_CONFIG_HOME")
                + QStringLiteral("/kdeglobals");
            QFile::remove(globals);
            builder::use_breeze(*qApp);  // registers the compiled-in schemes
            QVERIFY(QFile::copy(QStringLiteral(":/breeze/BreezeDark.colors"), globals));
        }
        builder::use_breeze(*qApp);
        const QString prefix = folder + QLatin1Char('/')
            + qEnvironmentVariable("TOSSVAULT_SCREENSHOT_PREFIX", QStringLiteral("window"));
        // Waits 300 ms before grabbing, so the window has been laid out and painted.
        auto save = [&](Window& window, const char* name) {
            QTest::qWait(300);
            QVERIFY(window.grab().save(prefix + QLatin1Char('-') + QLatin1String(name)
                                       + QStringLiteral(".png")));
        };
        auto window = make_window();
        QVERIFY(window);
        // Waits for the measurement, so the first picture shows the cache size.
        QTRY_VERIFY_WITH_TIMEOUT(window->cache_button->text() != QStringLiteral("Clear cache"),
                                 background_ms);
        save(*window, "start");
        window->open_apk(other);
        save(*window, "refused");
        window->open_apk(pebble);
        window->advanced_button->setChecked(true);
        save(*window, "advanced");
        window->advanced_button->setChecked(false);
        // Starts a build unless a job already exists.
        Job* job = window->job ? window->job.data() : start_install(*window, pebble);
        from_worker([job] {
            Q_EMIT job->log_line(QStringLiteral("[12/80] Building CXX object runtime/audio.cpp.o"));
            Q_EMIT job->progress(0.4567, QStringLiteral("Compiling the game (12 of 80)"), 400);
        });
        save(*window, "building");
        // The temporary folder as the result, so the finished picture has a path to show.
        finish(job, true, QStringLiteral("Pebble Court is installed in your Applications folder."),
               temp.path());
        QTRY_VERIFY(!window->job);
        // The log is opened for the final picture.
        QTest::mouseClick(window->details_button, Qt::LeftButton);
        save(*window, "done");
    }
};

// Creates the application and runs the test functions; with a function name, or name:tag, as
// argument, only that one runs, which run_in_copy relies on.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
