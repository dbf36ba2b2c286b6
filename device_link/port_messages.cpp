/*
 * Builds the sentences the operator reads when a serial request is refused, fails, waits or is
 * cancelled. Port names pass through shown() and the system's own error text is attached by
 * with_system(), so both look the same in whichever sentence they appear. Nothing here keeps
 * state, which lets PortLink call these functions from its own thread as well as from the asking
 * one.
 */
#include "port_messages.h"

#include "line_time.h"
#include "unicode_text.h"

using namespace Qt::StringLiterals;

namespace device_link::says {

namespace {

// Adds the system's text in brackets by plain joining after arg() has run, so a % in that text
// stays as it is. An empty text adds no brackets, which spares callers the check.
QString with_system(QString text, const QString &system)
{
    if (!system.isEmpty())
        text += u'（' + system + u'）';
    return text;
}

// The port's name on one line, every character of it visible.
QString shown(const QString &port)
{
    QString text;
    text.reserve(port.size());
    for (const QChar c : port) {
        switch (c.unicode()) {
        case u'\n': text += u"\\n"_s; break;
        case u'\r': text += u"\\r"_s; break;
        case u'\t': text += u"\\t"_s; break;
        default:
            if (is_invisible(c))
                text += u"\\u{%1}"_s.arg(c.unicode(), 0, 16);
            else
                text += c;
        }
    }
    // Quotes make an empty name or outer white space visible: “COM3 ” keeps its trailing space in
    // sight. The test sees the escaped text, so a final line feed, by now a backslash and an n,
    // brings no quotes by itself.
    if (text.isEmpty() || trim(text) != text)
        return u'“' + text + u'”';
    return text;
}

} // namespace

QString baud_missing()
{
    return u"未填写波特率：请填写一个整数，例如 115200。"_s;
}

QString baud_not_integer(const QString &text)
{
    return u"波特率“%1”不是整数：请只填写数字，例如 115200。"_s.arg(text);
}

QString baud_too_large(const QString &text)
{
    return u"波特率 %1 太大：请填写设备支持的波特率，例如 115200。"_s.arg(text);
}

QString no_port_chosen(platform::PortNaming naming)
{
    return naming == platform::PortNaming::com_port
        ? u"未选择串口：请从列表中选择串口，或填写串口名称，例如 COM3。"_s
        : u"未选择串口：请从列表中选择串口，或填写设备路径，例如 /dev/ttyUSB0。"_s;
}

QString not_found(const QString &port, const QString &system)
{
    return with_system(u"找不到串口 %1：请检查设备是否已连接，或刷新列表后重选。"_s.arg(shown(port)), system);
}

QString no_permission(const QString &port, const QString &system)
{
    // The adjacent literals join into one before _s and arg() apply, so the marker in the first
    // half is filled too.
    return with_system(u"没有权限打开串口 %1：请把当前用户加入 dialout 组"
                       u"（sudo usermod -aG dialout $USER），重新登录后再试。"_s.arg(shown(port)),
                       system);
}

QString busy(const QString &port, const QString &system)
{
    return with_system(u"串口 %1 正被其他程序占用：请关闭占用它的程序后再试。"_s.arg(shown(port)), system);
}

QString cannot_open(const QString &port, const QString &system)
{
    return with_system(u"无法打开串口 %1：请确认它是串口设备并已连接。"_s.arg(shown(port)), system);
}

QString held_by_earlier_send(const QString &port)
{
    return u"串口 %1 仍被 Kelvaro 先前的一次发送占用：驱动程序还没有结束那次发送。请拔下设备再插上，"
           u"或重新启动 Kelvaro。"_s.arg(shown(port));
}

QString baud_refused(const QString &port, qint32 baud, const QString &system)
{
    // Both values go into one arg() call, which fills the markers in a single pass: a port name
    // containing %2 is not taken for the baud rate's place.
    return with_system(u"串口 %1 不接受波特率 %2：请改用设备支持的波特率，例如 115200。"_s.arg(
                           shown(port), QString::number(baud)),
                       system);
}

QString line_refused(const QString &port, const QString &system)
{
    return with_system(
        u"串口 %1 不接受 8 位数据、无校验、1 位停止位、无流控的设置：请换用其他串口。"_s.arg(shown(port)),
        system);
}

// Must not return an empty text: PortLink::start() reads empty as "not refused" and would run the
// job without a connection.
QString not_open(const QString &port)
{
    return u"串口 %1 已关闭：请先打开串口再发送。"_s.arg(shown(port));
}

QString device_gone(const QString &port, const QString &system)
{
    return with_system(
        u"串口 %1 已断开，发送失败：请检查设备连接，然后关闭并重新打开串口。"_s.arg(shown(port)), system);
}

QString write_failed(const QString &port, const QString &system)
{
    return with_system(u"向串口 %1 发送失败：请关闭并重新打开串口后再试。"_s.arg(shown(port)), system);
}

// PortLink keeps this text in stuck_, where empty means the thread is still usable, so it must not
// be empty.
QString driver_holds_send(const QString &port)
{
    return u"串口 %1 的驱动程序没有结束这次发送，也不理会取消：Kelvaro 无法再使用这个串口。请拔下设备再插上，"
           u"或重新启动 Kelvaro。"_s.arg(shown(port));
}

QString write_stalled(std::chrono::milliseconds timeout)
{
    // Three significant digits without trailing zeros: 30000 ms reads 30, and 1500 ms reads 1.5.
    return u"发送超时：设备在 %1 秒内未接收数据，请检查设备是否上电、接线和波特率是否正确，然后重试。"_s.arg(
        QString::number(double(timeout.count()) / 1000.0, 'g', 3));
}

QString write_cancelled()
{
    return u"发送已取消：尚未发出的数据已丢弃，设备可能只收到了前面的一部分。"_s;
}

QString close_failed(const QString &port, const QString &system)
{
    return with_system(u"关闭串口 %1 时出错：如果之后无法再打开，请重新插拔设备。"_s.arg(shown(port)),
                       system);
}

QString gone_while_closing(const QString &port, qsizetype unsent, const QString &system)
{
    return with_system(
        u"串口 %1 在关闭前已断开，还有 %2 字节没有发出：设备没有收到完整的数据，"
        u"请检查设备连接，重新打开串口后再发送一次。"_s.arg(shown(port), QString::number(unsent)),
        system);
}

QString sending(qsizetype done, qsizetype total)
{
    return u"已发送 %1 / %2 字节"_s.arg(done).arg(total);
}

QString draining(qsizetype left)
{
    return u"等待已发送的 %1 字节从串口发出，然后关闭串口。"_s.arg(left);
}

QString draining_cancel()
{
    return u"取消则丢弃这些数据，立即关闭。"_s;
}

QString time_left(qsizetype bytes, qint32 baud_rate)
{
    // No estimate without a positive rate; a PortLink reports 0 until its first open().
    if (baud_rate <= 0)
        return {};
    // Rounds up to whole seconds, so 1 ms still counts as 1 second and 61200 ms as 62, shown as 1
    // 分 02 秒.
    const qint64 seconds = (line_time(bytes, baud_rate).count() + 999) / 1000;
    QString time;
    // From an hour on the seconds are dropped: 3725 gives 1 小时 02 分.
    if (seconds < 60)
        time = u"%1 秒"_s.arg(seconds);
    else if (seconds < 3600)
        time = u"%1 分 %2 秒"_s.arg(seconds / 60).arg(seconds % 60, 2, 10, QChar(u'0'));
    else
        time = u"%1 小时 %2 分"_s.arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QChar(u'0'));
    return u"预计还需 %1（%2 bps）"_s.arg(time).arg(baud_rate);
}

} // namespace device_link::says
