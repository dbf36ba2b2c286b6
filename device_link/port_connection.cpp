#include "port_connection.h"

#include "port_messages.h"
#include "serial_line.h"
#include "unicode_text.h"

#include <QChar>
#include <QSerialPort>

#include <algorithm>
#include <climits>
#include <thread>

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

PortConnection::PortConnection(const QString &port_name, qint32 baud_rate,
                               std::chrono::milliseconds stall_timeout)
    : port_name_(port_name), baud_rate_(baud_rate), stall_timeout_(stall_timeout)
{
    if (trim(port_name_).isEmpty())
        throw PortError(says::no_port_chosen());

    port_ = std::make_unique<QSerialPort>();
    port_->setPortName(port_name_);
    if (!platform::open_for_writing(*port_))
        throw PortError(platform::describe_open_failure(port_name_, *port_));

    // Line settings go in after opening, so a refusal here cannot be confused
    // with a name that is not a serial port at all.
    if (!port_->setBaudRate(baud_rate_)) {
        const QString system = port_->errorString();
        port_->close();
        throw PortSettingError(says::baud_refused(port_name_, baud_rate_, system));
    }
    if (!port_->setDataBits(QSerialPort::Data8) || !port_->setParity(QSerialPort::NoParity)
        || !port_->setStopBits(QSerialPort::OneStop) || !port_->setFlowControl(QSerialPort::NoFlowControl)) {
        const QString system = port_->errorString();
        port_->close();
        throw PortSettingError(says::line_refused(port_name_, system));
    }
    line_ = std::make_unique<platform::SerialLine>(*port_);
    open_ = true;
}

PortConnection::~PortConnection()
{
    try {
        close();
    } catch (const LinkFailure &) {
    }
}

void PortConnection::give_up_line(const platform::LineFault &fault)
{
    broken_ = fault.device_gone ? says::device_gone(port_name_, fault.system)
                                : says::write_failed(port_name_, fault.system);
    // Dropped first, so that closing does not wait for the rest to drain.
    line_->discard_output();
    line_.reset();
    port_->close();
    throw PortError(broken_);
}

void PortConnection::write(const QByteArray &bytes, WriteProgress *progress)
{
    if (!open_)
        throw PortError(says::not_open(port_name_));
    if (!broken_.isEmpty())
        throw PortError(broken_);

    using clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    QByteArrayView rest = bytes;
    auto now = clock::now();
    auto deadline = now + stall_timeout_;
    auto report_at = now + progress_interval;
    while (!rest.isEmpty()) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - now);
        if (left.count() <= 0) {
            // Drop the queued rest of this message so a retry starts on a clean
            // line instead of behind the stale tail.
            line_->discard_output();
            throw PortWriteTimeout(says::write_stalled(stall_timeout_));
        }
        // With a hook the wait is sliced, so the hook keeps its pace.
        const auto wait = progress
            ? std::clamp(std::chrono::ceil<milliseconds>(report_at - now), milliseconds(0), left)
            : left;
        const platform::PushResult pushed = line_->push(rest, wait);
        if (pushed.fault)
            give_up_line(*pushed.fault);
        now = clock::now();
        if (pushed.taken > 0) {
            rest = rest.sliced(pushed.taken);
            deadline = now + stall_timeout_;
        }
        if (progress && now >= report_at && !rest.isEmpty()) {
            if (!progress->proceed(bytes.size() - rest.size(), bytes.size())) {
                line_->discard_output();
                throw PortWriteCancelled(says::write_cancelled());
            }
            // Time spent in the hook is not the line's: the stall clock stops meanwhile.
            const auto after = clock::now();
            deadline += after - now;
            now = after;
            report_at = now + progress_interval;
        }
    }
}

void PortConnection::drain(WriteProgress *progress)
{
    using clock = std::chrono::steady_clock;
    qsizetype queued = line_->queued_output();
    const qsizetype total = queued;
    auto deadline = clock::now() + stall_timeout_;
    while (queued > 0) {
        const auto now = clock::now();
        if (now >= deadline || (progress && !progress->proceed(total - queued, total))) {
            line_->discard_output();
            return;
        }
        // Nothing signals an empty queue, so it is looked at again and again.
        std::this_thread::sleep_for(std::min<clock::duration>(progress_interval, deadline - now));
        const qsizetype still = line_->queued_output();
        if (still < queued)
            deadline = clock::now() + stall_timeout_;
        queued = still;
    }
    line_->wait_until_sent();
}

void PortConnection::close(WriteProgress *progress)
{
    if (!open_)
        return;
    open_ = false;
    if (!port_->isOpen())
        return;
    drain(progress);
    // Qt closes quietly even when the handle has already gone from under it,
    // so that is checked here.
    const auto lost = line_->check_handle();
    line_.reset();
    port_->clearError();
    port_->close();
    if (lost)
        throw PortError(says::close_failed(port_name_, lost->system));
    if (port_->error() != QSerialPort::NoError)
        throw PortError(says::close_failed(port_name_, port_->errorString()));
}

} // namespace device_link
