#pragma once

class QWidget;

// The window's actions take turns: one runs at a time, from its handler
// through the link's answer to its message box. The controls that start
// one are disabled meanwhile, but a press can still reach a handler: through
// the accessibility bus or automation, as an event queued before the
// controls were disabled, or inside a modal box's own event loop. Such a
// press is dropped. A close request made meanwhile waits for the turn to end
// and then closes the window.
class HandlerTurns {
public:
    // Held by a handler for as long as it runs.
    class Turn {
    public:
        ~Turn();
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;

        // False when another action holds the turn: return at once.
        explicit operator bool() const { return taken_; }
        // The action goes on after the handler returns, until its answer
        // comes: HandlerTurns::end() ends it then.
        void hand_on() { handed_on_ = true; }

    private:
        friend class HandlerTurns;
        Turn(HandlerTurns &turns, bool for_closing);

        HandlerTurns &turns_;
        const bool taken_;
        bool handed_on_ = false;
    };

    explicit HandlerTurns(QWidget *window) : window_(window) {}

    [[nodiscard]] Turn take() { return {*this, false}; }
    // The turn of the handler that closes the port as the window closes:
    // taken also after a close request, which refuses every other.
    [[nodiscard]] Turn take_for_closing() { return {*this, true}; }
    // Ends the turn that a handler handed on.
    void end();
    // The window closes once the action under way has ended.
    void close_after() { close_requested_ = true; }
    bool running() const { return running_; }
    // Whether the window may close now; while an action runs, the window
    // closes once it has ended instead, and no other action starts.
    [[nodiscard]] bool request_close();

private:
    QWidget *const window_;
    bool running_ = false;
    bool close_requested_ = false;
};
