#include "port_connection.h"

#include "unicode_text.h"

#include <QChar>
#include <QSerialPort>
#include <QSerialPortInfo>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace device_link {

namespace {

// Every line the operator may read about the port, kept together so the
// wording stays consistent.
namespace says {

QString with_system(QString text, const QString &system)
{
    if (!system.isEmpty())
        text += u'（' + system + u'）';
    return text;
}

QString baud_missing()
{
    return QStringLiteral("未填写波特率：请填写一个整数，例如 115200。");
}

QString baud_not_integer(const QString &text)
{
    return QStringLiteral("波特率“%1”不是整数：请只填写数字，例如 115200。").arg(text);
}

QString baud_too_large(const QString &text)
{
    return QStringLiteral("波特率 %1 太大：请填写设备支持的波特率，例如 115200。").arg(text);
}

QString no_port_chosen()
{
    return QStringLiteral("未选择串口：请从列表中选择串口，或填写设备路径。");
}

QString not_found(const QString &port, const QString &system)
{
    return with_system(QStringLiteral("找不到串口 %1：请检查设备是否已连接，或刷新列表后重选。").arg(port),
                       system);
}

QString no_permission(const QString &port, const QString &system)
{
    return with_system(QStringLiteral("没有权限打开串口 %1：请把当前用户加入 dialout 组"
                                      "（sudo usermod -aG dialout $USER），重新登录后再试。")
                           .arg(port),
                       system);
}

QString busy(const QString &port, const QString &system)
{
    return with_system(QStringLiteral("串口 %1 正被其他程序占用：请关闭占用它的程序后再试。").arg(port),
                       system);
}

QString cannot_open(const QString &port, const QString &system)
{
    return with_system(QStringLiteral("无法打开串口 %1：请确认它是串口设备并已连接。").arg(port), system);
}

QString baud_refused(const QString &port, qint32 baud, const QString &system)
{
    return with_system(QStringLiteral("串口 %1 不接受波特率 %2：请改用设备支持的波特率，例如 115200。")
                           .arg(port, QString::number(baud)),
                       system);
}

QString line_refused(const QString &port, const QString &system)
{
    return with_system(
        QStringLiteral("串口 %1 不接受 8 位数据、无校验、1 位停止位、无流控的设置：请换用其他串口。")
            .arg(port),
        system);
}

QString not_open(const QString &port)
{
    return QStringLiteral("串口 %1 已关闭：请先打开串口再发送。").arg(port);
}

QString device_gone(const QString &port, const QString &system)
{
    return with_system(
        QStringLiteral("串口 %1 已断开，发送失败：请检查设备连接，然后关闭并重新打开串口。").arg(port),
        system);
}

QString write_failed(const QString &port, const QString &system)
{
    return with_system(QStringLiteral("向串口 %1 发送失败：请关闭并重新打开串口后再试。").arg(port), system);
}

QString write_stalled(std::chrono::milliseconds timeout, const QString &system)
{
    return with_system(
        QStringLiteral(
            "发送超时：设备在 %1 秒内未接收数据，请检查设备是否上电、接线和波特率是否正确，然后重试。")
            .arg(QString::number(double(timeout.count()) / 1000.0, 'g', 3)),
        system);
}

QString close_failed(const QString &port, const QString &system)
{
    return with_system(QStringLiteral("关闭串口 %1 时出错：如果之后无法再打开，请重新插拔设备。").arg(port),
                       system);
}

} // namespace says

// Qt reports a port held by someone else as PermissionError, both when the
// kernel answers EBUSY (exclusive open) and when another program's lock file
// is in place; only the text tells those apart from a real permission problem.
bool held_elsewhere(const QSerialPort &port)
{
    const QString text = port.errorString();
    return text == qt_error_string(EBUSY)
        || text == QSerialPort::tr("Permission error while locking the device");
}

QString open_failure(const QString &name, const QSerialPort &port)
{
    const QString system = port.errorString();
    switch (port.error()) {
    case QSerialPort::DeviceNotFoundError: return says::not_found(name, system);
    case QSerialPort::PermissionError:
        return held_elsewhere(port) ? says::busy(name, system) : says::no_permission(name, system);
    default: return says::cannot_open(name, system);
    }
}

int wait_ms(std::chrono::milliseconds left)
{
    return int(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Remembers why the line failed, releases it and reports it.
[[noreturn]] void give_up_line(QSerialPort &port, const QString &name, int error, QString &broken)
{
    const QString system = qt_error_string(error);
    const bool gone = error == EIO || error == ENXIO || error == ENODEV;
    broken = gone ? says::device_gone(name, system) : says::write_failed(name, system);
    // Dropped first, so that closing does not wait for the rest to drain.
    ::tcflush(int(port.handle()), TCOFLUSH);
    port.close();
    throw PortError(broken);
}

} // namespace

QStringList list_port_names()
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    names.reserve(ports.size());
    for (const QSerialPortInfo &info : ports)
        names.append(info.systemLocation());
    return names;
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
    // Write-only: whatever the device sends stays in the kernel and is never
    // read into this process, however much it talks.
    if (!port_->open(QIODevice::WriteOnly))
        throw PortError(open_failure(port_name_, *port_));

    // Line settings go in after opening, so a refusal here cannot be confused
    // with a path that is not a terminal at all.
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
    open_ = true;
}

PortConnection::~PortConnection()
{
    try {
        close();
    } catch (const LinkFailure &) {
    }
}

void PortConnection::write(const QByteArray &bytes)
{
    if (!open_)
        throw PortError(says::not_open(port_name_));
    if (!broken_.isEmpty())
        throw PortError(broken_);

    // Straight to the descriptor, which Qt opened non-blocking: no copy into
    // Qt's buffer, and nothing left there for Qt to retry, and fail on, once
    // the device has gone.
    const int fd = int(port_->handle());
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + stall_timeout_;
    bool hung_up = false;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written > 0) {
            data += written;
            left -= written;
            deadline = clock::now() + stall_timeout_;
            hung_up = false;
            continue;
        }
        const int error = written < 0 ? errno : EAGAIN;
        if (error == EINTR)
            continue;
        if (error != EAGAIN)
            give_up_line(*port_, port_name_, error, broken_);
        if (hung_up)
            give_up_line(*port_, port_name_, EIO, broken_);

        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        pollfd ready{fd, POLLOUT, 0};
        const int polled = wait.count() > 0 ? ::poll(&ready, 1, wait_ms(wait)) : 0;
        if (polled < 0 && errno != EINTR)
            give_up_line(*port_, port_name_, errno, broken_);
        if (polled == 0) {
            // Drop the queued rest of this message so a retry starts on a clean
            // line instead of behind the stale tail.
            ::tcflush(fd, TCOFLUSH);
            throw PortWriteTimeout(says::write_stalled(stall_timeout_, qt_error_string(ETIMEDOUT)));
        }
        hung_up = polled > 0 && (ready.revents & (POLLERR | POLLHUP | POLLNVAL));
    }
}

void PortConnection::close()
{
    if (!open_)
        return;
    open_ = false;
    if (!port_->isOpen())
        return;
    // Qt closes quietly even when the descriptor has already gone from under
    // it, so that is checked here.
    const bool handle_lost = ::fcntl(int(port_->handle()), F_GETFD) == -1;
    port_->clearError();
    port_->close();
    if (handle_lost)
        throw PortError(says::close_failed(port_name_, qt_error_string(EBADF)));
    if (port_->error() != QSerialPort::NoError)
        throw PortError(says::close_failed(port_name_, port_->errorString()));
}

} // namespace device_link
