#include "port_connection.h"

#include "port_messages.h"
#include "serial_line.h"
#include "unicode_text.h"

#include <QChar>
#include <QSerialPort>

#include <algorithm>
#include <climits>
#include <optional>

namespace device_link {

QStringList list_port_names()
{
    return platform::port_names();
}

qint32 parse_baud_rate(QStringView text)
{
    const QString trimmed = trim(text);
    if (trimmed.isEmpty())
        throw PortSettingError(says::baud_missing());

    qsizetype i = 0;
    bool negative = false;
    if (trimmed[0] == u'+' || trimmed[0] == u'-') {
        negative = trimmed[0] == u'-';
        ++i;
    }

    // One past the largest magnitude: -2147483648 still fits.
    constexpr qint64 limit = qint64(INT_MAX) + 1;
    qint64 magnitude = 0;
    bool after_digit = false;
    bool after_separator = false;
    while (i < trimmed.size()) {
        char32_t c = trimmed[i].unicode();
        qsizetype width = 1;
        if (starts_pair(trimmed, i)) {
            c = QChar::surrogateToUcs4(trimmed[i], trimmed[i + 1]);
            width = 2;
        }
        if (c == U'_' && after_digit) {
            after_digit = false;
            after_separator = true;
        } else if (QChar::category(c) == QChar::Number_DecimalDigit) {
            // Saturate rather than overflow; the text is still checked to the end.
            magnitude = std::min(magnitude * 10 + QChar::digitValue(c), limit + 1);
            after_digit = true;
            after_separator = false;
        } else {
            throw PortSettingError(says::baud_not_integer(trimmed));
        }
        i += width;
    }
    if (!after_digit || after_separator)
        throw PortSettingError(says::baud_not_integer(trimmed));
    if (magnitude > limit || (!negative && magnitude == limit))
        throw PortSettingError(says::baud_too_large(trimmed));
    return qint32(negative ? -magnitude : magnitude);
}

namespace {

// A name no port could bear: nothing but white space, a control character
// (pasted along with it, say), or too long for the system's paths.
bool cannot_name_a_port(const QString &name)
{
    if (trim(name).isEmpty())
        return true;
    return std::any_of(name.begin(), name.end(), is_invisible) || !platform::fits_system_limits(name);
}

QString open_refused(const QString &name, const platform::OpenFault &fault)
{
    using Kind = platform::OpenFault::Kind;
    switch (fault.kind) {
    case Kind::not_found: return says::not_found(name, fault.system);
    case Kind::busy: return says::busy(name, fault.system);
    case Kind::no_permission: return says::no_permission(name, fault.system);
    case Kind::other: break;
    }
    return says::cannot_open(name, fault.system);
}

} // namespace

PortConnection::PortConnection(const QString &port_name, qint32 baud_rate,
                               std::chrono::milliseconds stall_timeout)
    : port_name_(port_name), baud_rate_(baud_rate), stall_timeout_(stall_timeout)
{
    if (port_name_.isEmpty())
        throw PortError(says::no_port_chosen(platform::port_naming()));
    if (cannot_name_a_port(port_name_))
        throw PortError(says::not_found(port_name_, QString()));

    port_ = std::make_unique<QSerialPort>();
    port_->setPortName(port_name_);
    if (const auto refused = platform::open_for_writing(*port_))
        throw PortError(open_refused(port_name_, *refused));

    // Line settings go in after opening, so a refusal here cannot be confused
    // with a name that is not a serial port at all.
    if (const auto refused = platform::set_line(*port_, baud_rate_)) {
        platform::note_driver_call("close");
        port_->close();
        throw PortSettingError(refused->setting == platform::SettingFault::Setting::baud_rate
                                   ? says::baud_refused(port_name_, baud_rate_, refused->system)
                                   : says::line_refused(port_name_, refused->system));
    }
    line_ = std::make_unique<platform::SerialLine>(*port_);
    open_ = true;
}

std::shared_ptr<platform::LineBreak> PortConnection::line_break() const
{
    return line_ ? line_->line_break() : nullptr;
}

PortConnection::~PortConnection()
{
    try {
        close();
    } catch (const LinkFailure &) {
    }
}

void PortConnection::give_up_line(const QString &why)
{
    broken_ = why;
    // Dropped first, so that closing does not wait for the rest to drain.
    line_->discard_output();
    line_.reset();
    platform::note_driver_call("close");
    port_->close();
    throw PortError(why);
}

QString PortConnection::send_failed(const platform::LineFault &fault) const
{
    using Kind = platform::LineFault::Kind;
    switch (fault.kind) {
    case Kind::device_gone: return says::device_gone(port_name_, fault.system);
    case Kind::failed: break;
    }
    return says::write_failed(port_name_, fault.system);
}

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The stall time-out of one write or drain: it runs out when the line has
// made no progress for that long, and stands still while the progress hook runs.
class StallClock {
public:
    StallClock(milliseconds timeout, milliseconds report_every)
        : timeout_(timeout), report_every_(report_every), deadline_(clock::now() + timeout),
          report_at_(clock::now() + report_every)
    {
    }

    void progressed() { deadline_ = clock::now() + timeout_; }
    bool expired() const { return clock::now() >= deadline_; }
    bool report_due() const { return clock::now() >= report_at_; }

    // How long the next wait may last: never past the deadline, and never
    // longer than `at_most`, so the queue is looked at again soon.
    milliseconds slice(milliseconds at_most) const
    {
        const auto left = std::chrono::ceil<milliseconds>(deadline_ - clock::now());
        return std::clamp(std::min(at_most, left), milliseconds(0), timeout_);
    }

    // Runs the hook with the clock stopped: its time is not the line's.
    template <class Hook> bool report(Hook hook)
    {
        const auto before = clock::now();
        const bool go_on = hook();
        const auto after = clock::now();
        deadline_ += after - before;
        report_at_ = after + report_every_;
        return go_on;
    }

private:
    milliseconds timeout_;
    milliseconds report_every_;
    clock::time_point deadline_;
    clock::time_point report_at_;
};

// How far `total` bytes have got, by the one rule of the write's push loop
// and of every wait for the line: a byte has left once the driver has taken
// it and no longer holds it, and only bytes leaving count as progress (bytes
// taken only fill the queue, and a tty may take no more for seconds while its
// full queue drains). A driver that will not say what it holds shows every
// byte it took as gone: taking them is all it shows of the line moving.
class Headway {
public:
    Headway(qsizetype total, StallClock &stall) : total_(total), stall_(stall) {}

    void update(qsizetype taken, const platform::Backlog &backlog)
    {
        held_ = backlog.known ? std::min(backlog.bytes, taken) : 0;
        if (taken - held_ > gone_) {
            gone_ = taken - held_;
            stall_.progressed();
        }
    }

    qsizetype total() const { return total_; }
    qsizetype gone() const { return gone_; }
    qsizetype held() const { return held_; } // what the driver last said it still held

private:
    qsizetype total_;
    StallClock &stall_;
    qsizetype gone_ = 0;
    qsizetype held_ = 0;
};

// How a write or a wait for the line ended.
struct Settled {
    enum class End { sent, stalled, cancelled, failed };
    End end;
    std::optional<platform::LineFault> fault; // when failed
};

// Between two looks at the line: the stall time-out, then the progress hook,
// may end the write or the wait.
std::optional<Settled::End> cut_short(StallClock &stall, const Headway &headway, WriteProgress *progress)
{
    if (stall.expired())
        return Settled::End::stalled;
    if (progress && stall.report_due()
        && !stall.report([&] { return progress->proceed(headway.gone(), headway.total()); }))
        return Settled::End::cancelled;
    return std::nullopt;
}

// Waits until the line has sent every byte it took; the one wait behind a
// write and behind closing.
Settled settle(platform::SerialLine &line, Headway &headway, StallClock &stall, WriteProgress *progress)
{
    for (;;) {
        const platform::Settling settling =
            line.wait_until_sent(stall.slice(PortConnection::progress_interval));
        if (settling.fault)
            return {Settled::End::failed, settling.fault};
        if (settling.sent)
            return {Settled::End::sent, std::nullopt};
        headway.update(headway.total(), settling.backlog);
        if (const auto end = cut_short(stall, headway, progress))
            return {*end, std::nullopt};
    }
}

} // namespace

void PortConnection::write(const QByteArray &bytes, WriteProgress *progress)
{
    if (!open_)
        throw PortError(says::not_open(port_name_));
    if (!broken_.isEmpty())
        throw PortError(broken_);

    StallClock stall(stall_timeout_, progress_interval);
    Headway headway(bytes.size(), stall);
    qsizetype taken = 0;
    std::optional<Settled::End> stopped;
    while (taken < bytes.size() && !stopped) {
        const auto pushed = line_->push(QByteArrayView(bytes).sliced(taken), stall.slice(progress_interval));
        if (pushed.fault)
            give_up_line(send_failed(*pushed.fault));
        taken += pushed.taken;
        const platform::Backlog backlog = line_->queued_output();
        if (backlog.fault)
            give_up_line(send_failed(*backlog.fault));
        headway.update(taken, backlog);
        stopped = cut_short(stall, headway, progress);
    }
    const Settled settled =
        stopped ? Settled{*stopped, std::nullopt} : settle(*line_, headway, stall, progress);
    if (settled.end == Settled::End::sent)
        return;
    if (settled.end == Settled::End::failed)
        give_up_line(send_failed(*settled.fault));
    // Drop the queued rest of this message so a retry starts on a clean line
    // instead of behind the stale tail.
    line_->discard_output();
    if (settled.end == Settled::End::cancelled)
        throw PortWriteCancelled(says::write_cancelled());
    throw PortWriteTimeout(says::write_stalled(stall_timeout_));
}

void PortConnection::close(WriteProgress *progress)
{
    if (!open_)
        return;
    open_ = false;
    if (!port_->isOpen())
        return;
    // A write returns only once its bytes have gone, so only what another
    // writer queued (root may pass the exclusive hold) is waited for here, so
    // that restoring the previous line settings cannot garble it. A device
    // already gone takes nothing more, and nothing was known to be queued.
    const platform::Backlog backlog = line_->queued_output();
    if (!backlog.fault && backlog.bytes > 0) {
        StallClock stall(stall_timeout_, progress_interval);
        Headway headway(backlog.bytes, stall);
        headway.update(backlog.bytes, backlog);
        const Settled settled = settle(*line_, headway, stall, progress);
        // Once the queue is empty only the hardware's own few bytes are
        // left; should the device go now, the system cannot tell how many of
        // them it lost.
        if (settled.end == Settled::End::failed && headway.held() > 0) {
            const platform::LineFault &fault = *settled.fault;
            give_up_line(fault.kind == platform::LineFault::Kind::device_gone
                             ? says::gone_while_closing(port_name_, headway.held(), fault.system)
                             : says::close_failed(port_name_, fault.system));
        }
        if (settled.end != Settled::End::sent)
            line_->discard_output();
    }
    // Qt closes quietly even when the handle has already gone from under it,
    // so that is checked here.
    const auto lost = line_->check_handle();
    line_.reset();
    port_->clearError();
    platform::note_driver_call("close");
    port_->close();
    if (lost)
        throw PortError(says::close_failed(port_name_, lost->system));
    if (port_->error() != QSerialPort::NoError)
        throw PortError(says::close_failed(port_name_, port_->errorString()));
}

} // namespace device_link
