// The main window: drop or choose an APK, pick mods and a build action,
// follow the build and open its result.
#pragma once

#include "builder/catalogue.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class TestWindow;

namespace builder {

class DropArea;
class Job;

class Window : public QWidget {
    Q_OBJECT
public:
    Window();
    ~Window() override;

    // Checks the APK at `path` against the catalogue and shows the game card
    // with its mods, or the refusal under the drop area.
    void open_apk(const QString& path);
    // Asks for an APK with a file dialog and opens it; nothing during a build.
    void choose_apk();

    // Starts a build of the open APK; nothing when none is open, a build is
    // under way or the user backs out of a question.
    void start(bool android, bool install, bool nintendo_switch);

    void show_about();
    // Asks, then deletes the cache folder; nothing during a build.
    void clear_cache();
    // Measures the cache on a thread of its own; the button shows the result.
    void update_cache_size();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend class ::TestWindow;

    void build_layout();
    void connect_controls();

    void set_building(bool building);
    void pin_size();
    void fit();

    // False when the user cancelled the extra-data question.
    bool ask_extra();
    void on_finished(bool ok, const QString& message, const QString& result_path);
    // Deletes a finished job once its worker has left run(), and closes the
    // window when a quit waited for that.
    void on_worker_ended(Job* ended);
    void show_progress(double fraction, const QString& status, qint64 eta);

    void on_advanced_toggled(bool checked);
    void on_cancel();
    void on_details();
    void on_show_in_folder();
    void on_play();

    void remove_mod_boxes();
    void add_mod_boxes(const QString& game_id);
    // Fixes the mods area to the height its boxes need at its width, at
    // most 260 pixels; longer lists scroll.
    void fit_mods_area();

    QList<Game> games;
    QString apk_path;
    int game_index = -1;
    QString extra;
    bool extra_asked = false;
    QPointer<Job> job;
    QString result_path;
    bool installs_here = false;
    bool quit_when_done = false;
    // Started jobs whose worker has not yet returned from run(). They live on
    // after `finished` and must not go with the window before then.
    int workers_running = 0;

    QStackedWidget* pages = nullptr;
    DropArea* drop_area = nullptr;
    QLabel* card_icon = nullptr;
    QLabel* card_title = nullptr;
    QLabel* card_details = nullptr;
    QLabel* message_label = nullptr;
    QToolButton* advanced_button = nullptr;
    QWidget* advanced_panel = nullptr;
    QVBoxLayout* mods_layout = nullptr;
    QScrollArea* mods_area = nullptr;
    QList<QCheckBox*> mod_boxes;
    QWidget* progress_panel = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* status_label = nullptr;
    QLabel* time_left_label = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* play_button = nullptr;
    QPushButton* folder_button = nullptr;
    QPushButton* cache_button = nullptr;
    QPushButton* details_button = nullptr;
    QToolButton* build_button = nullptr;
    QPlainTextEdit* log_view = nullptr;

    // Starts a created job's worker. Tests hold the worker back and play the
    // job's signals themselves.
    std::function<void(Job&)> start_job;
};

// The time-left text of the progress row for `eta` whole seconds (-1: none).
QString time_left_text(qint64 eta);

} // namespace builder
