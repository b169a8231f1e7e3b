// The first page of the main window: a dashed field that invites the user to
// drop an APK or to click for a file dialog. It accepts no drops itself; the
// window does, and tells it when to highlight.
#pragma once

#include <QWidget>

#include <functional>

namespace builder {

class DropArea : public QWidget {
public:
    explicit DropArea(QWidget* parent = nullptr);
    ~DropArea() override;

    // Run by a click (any button) or by Return or Space; set by the owner.
    std::function<void()> on_click;
    // An acceptable drag is over the window; the owner repaints after a change.
    bool highlight = false;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

} // namespace builder
