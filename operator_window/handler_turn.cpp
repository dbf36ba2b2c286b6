#include "handler_turn.h"

#include <QMetaObject>
#include <QWidget>

HandlerTurns::Turn::Turn(HandlerTurns &turns, bool for_closing)
    : turns_(turns), taken_(!turns.running_ && (for_closing || !turns.close_requested_))
{
    if (taken_)
        turns_.running_ = true;
}

HandlerTurns::Turn::~Turn()
{
    if (taken_ && !handed_on_)
        turns_.end();
}

void HandlerTurns::end()
{
    running_ = false;
    if (!close_requested_)
        return;
    // Queued, so the window closes after the handler has unwound, not under
    // it; the request is asked again then, and finds nothing running.
    QMetaObject::invokeMethod(
        window_, [window = window_] { window->close(); }, Qt::QueuedConnection);
}

bool HandlerTurns::request_close()
{
    if (!running_)
        return true;
    close_requested_ = true;
    return false;
}
