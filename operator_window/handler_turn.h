#pragma once

#include "main_window.h"

// Held by a handler for as long as it runs, its message box included. Only
// one handler holds it at a time: a press that arrives meanwhile, through the
// accessibility bus, automation or an event queued earlier, is dropped rather
// than run inside the first handler. A close request that came meanwhile is
// carried out once the turn ends.
class VardekApp::HandlerTurn {
public:
    explicit HandlerTurn(VardekApp &app);
    ~HandlerTurn();
    HandlerTurn(const HandlerTurn &) = delete;
    HandlerTurn &operator=(const HandlerTurn &) = delete;

    // False when another handler holds the turn: return at once.
    explicit operator bool() const { return taken_; }

private:
    VardekApp &app_;
    bool taken_;
};
