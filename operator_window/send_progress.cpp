#include "send_progress.h"

using namespace Qt::StringLiterals;

namespace {

constexpr int update_every_ms = 100;
constexpr int steps = 1000; // the bar's range, so any size fits an int

// "1 分 05 秒" and the like: how long `bytes` take on a line at `baud_rate`,
// 10 bits a byte (8 data bits, a start and a stop bit).
QString time_on_line(qsizetype bytes, qint32 baud_rate)
{
    if (baud_rate <= 0)
        return {};
    const qint64 bits = qint64(bytes) * 10;
    const qint64 seconds = (bits + baud_rate - 1) / baud_rate;
    if (seconds < 60)
        return u"%1 秒"_s.arg(seconds);
    if (seconds < 3600)
        return u"%1 分 %2 秒"_s.arg(seconds / 60).arg(seconds % 60, 2, 10, QChar(u'0'));
    return u"%1 小时 %2 分"_s.arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QChar(u'0'));
}

} // namespace

SendProgress::SendProgress(QWidget *window, QWidget *form, qint32 baud_rate, Task task,
                           std::function<void()> cancel)
    : window_(window), form_(form), baud_rate_(baud_rate), task_(task), cancel_(std::move(cancel))
{
    show_after_.setSingleShot(true);
    show_after_.setInterval(show_after_ms);
    QObject::connect(&show_after_, &QTimer::timeout, window_, [this] { show_dialog(); });
    show_after_.start();
}

SendProgress::~SendProgress()
{
    if (!dialog_)
        return;
    dialog_.reset();
    form_->setEnabled(true);
}

void SendProgress::update(qsizetype done, qsizetype total)
{
    done_ = done;
    total_ = total;
    if (dialog_ && since_update_.elapsed() >= update_every_ms)
        update_dialog();
}

void SendProgress::show_dialog()
{
    form_->setEnabled(false);
    dialog_ = std::make_unique<QProgressDialog>(window_);
    dialog_->setObjectName(u"send_progress"_s);
    dialog_->setWindowTitle(task_ == Task::send ? u"正在发送"_s : u"正在关闭串口"_s);
    dialog_->setCancelButtonText(u"取消"_s);
    dialog_->setWindowModality(Qt::NonModal);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setRange(0, steps);
    dialog_->setMinimumWidth(dialog_->fontMetrics().averageCharWidth() * 48);
    QObject::connect(dialog_.get(), &QProgressDialog::canceled, dialog_.get(), [this] { cancel_(); });
    QObject::connect(dialog_.get(), &QDialog::rejected, dialog_.get(), [this] { cancel_(); });
    update_dialog();
    dialog_->show();
}

void SendProgress::update_dialog()
{
    since_update_.start();
    const qsizetype left = std::max<qsizetype>(total_ - done_, 0);
    const QString time = time_on_line(left, baud_rate_);
    QString text = task_ == Task::send ? u"已发送 %1 / %2 字节"_s.arg(done_).arg(total_)
                                       : u"等待已发送的 %1 字节从串口发出，然后关闭串口。"_s.arg(left);
    if (!time.isEmpty())
        text += u"\n预计还需 %1（%2 bps）"_s.arg(time).arg(baud_rate_);
    if (task_ == Task::drain)
        text += u"\n取消则丢弃这些数据，立即关闭。"_s;
    dialog_->setLabelText(text);
    dialog_->setValue(total_ > 0 ? int(qint64(done_) * steps / total_) : steps);
}
