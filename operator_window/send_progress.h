#pragma once

#include "port_connection.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QWidget>

#include <memory>

// Keeps the window alive through a long write, or through the wait for the
// queue to empty before the port closes: the event loop runs between the
// link's short waits, so the window paints and answers the window manager.
// Once the wait passes half a second a progress dialog shows the bytes and
// the time left at the line's rate, with a 取消 button, and the form takes no
// input until it is over.
//
// The dialog is not modal on purpose: Qt drops a window manager's close
// request to a window that a modal dialog blocks, and a close request must
// still reach the window to cancel the send. Disabling the form keeps the
// dialog the only thing that takes input.
class SendProgress : public device_link::WriteProgress {
public:
    enum class Task { send, drain };

    static constexpr int show_after_ms = 500;

    // `window` parents the dialog; `form` is what stops taking input meanwhile.
    SendProgress(QWidget *window, QWidget *form, qint32 baud_rate, Task task);
    ~SendProgress() override;
    SendProgress(const SendProgress &) = delete;
    SendProgress &operator=(const SendProgress &) = delete;

    bool proceed(qsizetype done, qsizetype total) override;

    // Stops the write at its next poll, as the dialog's 取消 does.
    void cancel() { cancelled_ = true; }

private:
    void show_dialog();
    void update_dialog(qsizetype done, qsizetype total);

    QWidget *const window_;
    QWidget *const form_;
    const qint32 baud_rate_;
    const Task task_;
    QElapsedTimer since_start_;
    QElapsedTimer since_update_;
    std::unique_ptr<QProgressDialog> dialog_;
    QPointer<QWidget> had_focus_;
    bool cancelled_ = false;
};
