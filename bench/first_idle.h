#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWindow>

// Quits once a window has been exposed (and so painted) and the event loop
// has nothing left to do. Installed before show() so a synchronous expose
// is not missed.
class QuitAtFirstIdle : public QObject {
public:
    QuitAtFirstIdle()
    {
        qApp->installEventFilter(this);
        // A platform that never exposes must not hang the benchmark.
        QTimer::singleShot(20'000, qApp, [] { QCoreApplication::exit(3); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!armed_ && event->type() == QEvent::Expose) {
            auto *window = qobject_cast<QWindow *>(watched);
            if (window && window->isExposed()) {
                armed_ = true;
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            }
        }
        return false;
    }

private:
    bool armed_ = false;
};
