/*
 * Stores the latest byte counts from update() and builds a dialog only if a one-shot timer fires
 * while the object lives. From then on update() also redraws, at a limited rate. Destruction
 * closes the dialog and enables the form again, or changes nothing if none was shown.
 */
#include "send_progress.h"

#include "port_messages.h"

#include <QStringList>

using namespace Qt::StringLiterals;
namespace says = device_link::says;

namespace {

constexpr int update_every_ms = 100;
constexpr int steps = 1000; // the bar's range, so any size fits an int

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
    // show_dialog() draws once itself, which starts since_update_, so elapsed() has a valid start
    // whenever dialog_ exists.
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
    // By default the dialog would reset and hide itself on reaching the maximum, though the task
    // may still be running.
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
    // A count past the total gives 0 left, not a negative number.
    const qsizetype left = std::max<qsizetype>(total_ - done_, 0);
    QStringList lines{task_ == Task::send ? says::sending(done_, total_) : says::draining(left)};
    if (const QString time = says::time_left(left, baud_rate_); !time.isEmpty())
        lines << time;
    if (task_ == Task::drain)
        lines << says::draining_cancel();
    const QString text = lines.join(u'\n');
    dialog_->setLabelText(text);
    // Multiplied in 64 bits before dividing: 512 of 2048 bytes gives 250. A zero total fills the
    // bar instead of dividing by zero.
    dialog_->setValue(total_ > 0 ? int(qint64(done_) * steps / total_) : steps);
}
