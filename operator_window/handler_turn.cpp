#include "handler_turn.h"

#include <QMetaObject>

VardekApp::HandlerTurn::HandlerTurn(VardekApp &app)
    : app_(app), taken_(!app.handler_running_ && !app.close_requested_)
{
    if (taken_)
        app_.handler_running_ = true;
}

VardekApp::HandlerTurn::~HandlerTurn()
{
    if (!taken_)
        return;
    app_.handler_running_ = false;
    // Queued, so the window closes after the handler has unwound, not under it.
    if (app_.close_requested_)
        QMetaObject::invokeMethod(
            app_.root, [root = app_.root] { root->close(); }, Qt::QueuedConnection);
}
