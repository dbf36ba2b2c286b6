#pragma once

class QWidget;
class SendProgress;

// The window's handlers take turns: one runs at a time, its message box
// included. A press that arrives meanwhile, through the accessibility bus,
// automation or an event queued earlier, is dropped rather than run inside
// the first handler. A close request that comes meanwhile cancels the send
// under way, or the wait for a port to open, and closes the window once the
// handler has ended.
class HandlerTurns {
public:
    // Held by a handler for as long as it runs.
    class Turn {
    public:
        ~Turn();
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;

        // False when another handler holds the turn: return at once.
        explicit operator bool() const { return taken_; }
        // The window closes as this turn ends, so a close request made
        // during it needs no second pass.
        void ends_in_closing() const;

    private:
        friend class HandlerTurns;
        explicit Turn(HandlerTurns &turns);

        HandlerTurns &turns_;
        const bool taken_;
    };

    // Marks `progress` as the send under way for as long as it lives.
    class Watch {
    public:
        ~Watch();
        Watch(const Watch &) = delete;
        Watch &operator=(const Watch &) = delete;

    private:
        friend class HandlerTurns;
        Watch(HandlerTurns &turns, SendProgress &progress);

        HandlerTurns &turns_;
        SendProgress *const previous_;
    };

    explicit HandlerTurns(QWidget *window) : window_(window) {}

    [[nodiscard]] Turn take() { return Turn(*this); }
    bool running() const { return running_; }
    // Whether a close request waits for the running handler to end.
    bool closing() const { return close_requested_; }
    // Whether the window may close now; when a handler is running, the send
    // under way is cancelled and the window closes after the handler instead.
    [[nodiscard]] bool request_close();
    [[nodiscard]] Watch watch(SendProgress &progress) { return {*this, progress}; }

private:
    QWidget *const window_;
    bool running_ = false;
    bool close_requested_ = false;
    SendProgress *send_progress_ = nullptr;
};
