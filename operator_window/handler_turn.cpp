#include "handler_turn.h"

#include "send_progress.h"

#include <QMetaObject>
#include <QWidget>

HandlerTurns::Turn::Turn(HandlerTurns &turns)
    : turns_(turns), taken_(!turns.running_ && !turns.close_requested_)
{
    if (taken_)
        turns_.running_ = true;
}

HandlerTurns::Turn::~Turn()
{
    if (!taken_)
        return;
    turns_.running_ = false;
    // Queued, so the window closes after the handler has unwound, not under it.
    if (turns_.close_requested_)
        QMetaObject::invokeMethod(
            turns_.window_, [window = turns_.window_] { window->close(); }, Qt::QueuedConnection);
}

void HandlerTurns::Turn::ends_in_closing() const
{
    turns_.close_requested_ = false;
}

HandlerTurns::Watch::Watch(HandlerTurns &turns, SendProgress &progress)
    : turns_(turns), previous_(turns.send_progress_)
{
    turns_.send_progress_ = &progress;
}

HandlerTurns::Watch::~Watch()
{
    turns_.send_progress_ = previous_;
}

bool HandlerTurns::request_close()
{
    if (!running_) {
        close_requested_ = false;
        return true;
    }
    close_requested_ = true;
    if (send_progress_)
        send_progress_->cancel();
    return false;
}
