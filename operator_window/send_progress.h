#pragma once

#include <QElapsedTimer>
#include <QProgressDialog>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

// Shows how a long send, or the wait for the queue to empty before the port
// closes, is going, while the link's thread does it: once it passes half a
// second a progress dialog shows the bytes and the time left at the line's
// rate, with a 取消 button, and the form takes no input until it is over.
//
// The dialog is not modal on purpose: Qt drops a window manager's close
// request to a window that a modal dialog blocks, and a close request must
// still reach the window to cancel the send. Disabling the form keeps the
// dialog the only thing that takes input.
class SendProgress {
public:
    enum class Task { send, drain };

    static constexpr int show_after_ms = 500;

    // `window` parents the dialog; `form` is what stops taking input
    // meanwhile; `cancel` runs on 取消, the dialog's close button and Esc.
    SendProgress(QWidget *window, QWidget *form, qint32 baud_rate, Task task, std::function<void()> cancel);
    ~SendProgress();
    SendProgress(const SendProgress &) = delete;
    SendProgress &operator=(const SendProgress &) = delete;

    // `done` of `total` bytes have left the computer.
    void update(qsizetype done, qsizetype total);

private:
    void show_dialog();
    void update_dialog();

    QWidget *const window_;
    QWidget *const form_;
    const qint32 baud_rate_;
    const Task task_;
    const std::function<void()> cancel_;
    QTimer show_after_;
    QElapsedTimer since_update_;
    std::unique_ptr<QProgressDialog> dialog_;
    qsizetype done_ = 0;
    qsizetype total_ = 0;
};
