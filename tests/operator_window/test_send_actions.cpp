/*
 * Fills in the operator window's entries, presses its buttons and compares both ends of each send:
 * the bytes that arrive at the device, and the box, status line and entries the operator is left
 * with. Qt Test runs the private slots, and a slot named with a _data suffix supplies the rows its
 * namesake fetches with QFETCH. A test body builds its own WindowFixture, sets texts, clicks, then
 * reads w.device and takes the box, so windows and devices do not carry over between rows. The
 * process-wide state is standard output and error, the Qt message handler and message_log, which
 * the secrets test alone redirects, and the clipboard, which the paste test fills.
 */
#include "descriptors.h"
#include "literals.h"
#include "window_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTest>

#include <unistd.h>

#include <cerrno>
#include <future>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Captures what the process writes to standard output and standard error.
class OutputCapture {
public:
    // Redirection is done on descriptors 1 and 2, so it catches stdio, C++ streams and direct
    // writes alike. It lasts until finish() is called, which has to happen once for each object.
    OutputCapture()
    {
        // A QTemporaryFile has no descriptor until it is opened, and handle() is needed below.
        file_.open();
        // Text buffered earlier must go out to the old destination now; flushed later, it would
        // land in the capture.
        std::fflush(stdout);
        std::fflush(stderr);
        // Duplicates keep the original destinations open, since dup2 closes what 1 and 2 refer to.
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        ::dup2(file_.handle(), 1);
        ::dup2(file_.handle(), 2);
    }
    // Restores both descriptors and returns what was written since construction. The saved
    // duplicates are closed here, so a second call would have nothing to restore from.
    QByteArray finish()
    {
        // Flushing comes before the descriptors are switched back, otherwise the last buffered
        // text would miss the file.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
        // Descriptors duplicated with dup2 share one file offset, so after the captured writes it
        // stands at the end; without the rewind readAll() would find nothing.
        file_.seek(0);
        return file_.readAll();
    }

private:
    QTemporaryFile file_;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

// What the line answers a write once the device is gone: Wine's serial
// line's code on Windows (Windows' USB-serial drivers answer with others).
#ifdef Q_OS_WIN
constexpr int unplugged_error = ERROR_NOT_READY;
#else
constexpr int unplugged_error = EIO;
#endif

// A Qt message handler is a plain function without a context pointer, so what it collects has to
// live at namespace scope. The test that installs the handler clears this first.
QString message_log;
void log_messages(QtMsgType, const QMessageLogContext &, const QString &message)
{
    message_log += message + u'\n';
}

} // namespace

class TestSendActions : public QObject {
    Q_OBJECT

private slots:
    void wifi_sends_the_trimmed_frame_data();
    void wifi_sends_the_trimmed_frame();
    void wifi_sends_what_was_typed_data();
    void wifi_sends_what_was_typed();
    void deploy_sends_the_filled_values_data();
    void deploy_sends_the_filled_values();
    void data_sends_the_trimmed_text_data();
    void data_sends_the_trimmed_text();
    void data_sends_the_text_as_typed_data();
    void data_sends_the_text_as_typed();
    void refusals_write_nothing_data();
    void refusals_write_nothing();
    void unplugged_device_fails_every_send_data();
    void unplugged_device_fails_every_send();
    void stalled_device_times_out();
    void failed_close_leaves_sends_answering_not_open();
    void secrets_never_leave_the_entries();
    void megabyte_of_text_arrives_whole();
    void pasted_megabyte_on_one_line_arrives_whole_data();
    void pasted_megabyte_on_one_line_arrives_whole();
};

// The column sent_ssid is the name after trimming, as the box and the status line quote it; ssid
// and pwd are what the entries hold.
void TestSendActions::wifi_sends_the_trimmed_frame_data()
{
    QTest::addColumn<QString>("ssid");
    QTest::addColumn<QString>("pwd");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("sent_ssid");
    QTest::newRow("empty password") << u"abc"_s << QString()
                                    << hex("7e7e404073736964 3a 616263 3b7077643a 3b40407e7e 0a") << u"abc"_s;
    // Trimming covers the ideographic space U+3000 and the tab as well as plain spaces. The ; and
    // @ inside the password are sent unescaped: the four characters p;@w take the four bytes
    // 703b4077.
    QTest::newRow("trimmed chinese name")
        << u" 中 \u3000"_s << u"\tp;@w "_s << hex("7e7e4040737369643a d6d0 3b7077643a 703b4077 3b40407e7e0a")
        << u"中"_s;
}

void TestSendActions::wifi_sends_the_trimmed_frame()
{
    QFETCH(QString, ssid);
    QFETCH(QString, pwd);
    QFETCH(QByteArray, frame);
    QFETCH(QString, sent_ssid);
    WindowFixture w;
    w.set_text("wifi_ssid_entry", ssid);
    w.set_text("wifi_pwd_entry", pwd);
    w.click("wifi_send_button");
    // Both sides are compared as spaced hex so that a mismatch prints readable bytes.
    QCOMPARE(w.device->read_available().toHex(' '), frame.toHex(' '));
    const ShownBox box = w.take_box();
    QCOMPARE(box.kind, MessageKind::info);
    QCOMPARE(box.title, u"发送成功"_s);
    QCOMPARE(box.text, u"WIFI配置已发送\nSSID:"_s + sent_ssid);
    QCOMPARE(w.status(), u"状态: 已发送 %1 的WIFI配置"_s.arg(sent_ssid));
    // Trimming applies to what is sent, not to the entries, which still hold the surrounding white
    // space.
    QCOMPARE(w.find<QLineEdit>("wifi_ssid_entry")->text(), ssid);
    QCOMPARE(w.find<QLineEdit>("wifi_pwd_entry")->text(), pwd);
}

void TestSendActions::wifi_sends_what_was_typed_data()
{
    QTest::addColumn<Press>("how");
    QTest::newRow("mouse") << Press::mouse;
    QTest::newRow("space on the focused button") << Press::key;
    QTest::newRow("accessibility action") << Press::accessibility;
}

// Typed into the shown window, Chinese through an input method, which hands
// over whole words, and sent with each way of pressing the button. On
// Windows the port is picked from the system's own list.
void TestSendActions::wifi_sends_what_was_typed()
{
    QFETCH(Press, how);
#ifdef Q_OS_WIN
    constexpr bool system_ports = true;
#else
    constexpr bool system_ports = false; // the system does not list a pseudo-terminal
#endif
    WindowFixture w({.shown = true, .system_ports = system_ports});
    auto *ssid = w.find<QLineEdit>("wifi_ssid_entry");
    auto *password = w.find<QLineEdit>("wifi_pwd_entry");
    // The spaces on either side of the word are there to be trimmed: the entry must show them,
    // while the frame and the box below must not.
    QTest::keyClick(ssid, Qt::Key_Space);
    QInputMethodEvent word;
    word.setCommitString(u"实验室"_s);
    // sendEvent delivers synchronously, so the event may live on the stack and the word is in the
    // entry before the next key arrives.
    QCoreApplication::sendEvent(ssid, &word);
    QTest::keyClick(ssid, Qt::Key_Space);
    // Checked before sending, so that a failure further down points at the send and not at the
    // typing.
    QCOMPARE(ssid->text(), u" 实验室 "_s);
    QTest::keyClicks(password, u"p;@w"_s);
    w.click("wifi_send_button", how);

    QCOMPARE(w.device->read_available().toHex(' '),
             hex("7e7e4040737369643a cab5d1e9cad2 3b7077643a 703b4077 3b40407e7e0a").toHex(' '));
    const ShownBox box = w.take_box();
    QCOMPARE(box.title, u"发送成功"_s);
    QCOMPARE(box.text, u"WIFI配置已发送\nSSID:实验室"_s);
}

void TestSendActions::deploy_sends_the_filled_values_data()
{
    QTest::addColumn<QStringList>("values"); // asr, url, key, model, tts
    QTest::addColumn<QByteArray>("frame");
    // Blank entries are left out of the object altogether instead of being sent as empty strings,
    // and the value is trimmed: "  m1 " goes out as "m1".
    QTest::newRow("only the model") << QStringList{{}, {}, {}, u"  m1 "_s, {}}
                                    << QByteArray("##CONFIG## {\"llm_model\": \"m1\"} ##CONFIG##\n");
    QTest::newRow("all five") << QStringList{u"ws://a/asr"_s, u"http://l"_s, u"k\"1"_s, u"模型"_s, u"t"_s}
                              << QByteArray(
                                     "##CONFIG## {\"asr_uri\": \"ws://a/asr\", \"llm_url\": \"http://l\", "
                                     "\"llm_api_key\": \"k\\\"1\", \"llm_model\": \"\xc4\xa3\xd0\xcd\", "
                                     "\"tts_url\": \"t\"} ##CONFIG##\n");
}

void TestSendActions::deploy_sends_the_filled_values()
{
    QFETCH(QStringList, values);
    QFETCH(QByteArray, frame);
    WindowFixture w;
    // Typed in another order than the frame's.
    const char *entries[] = {"asr_uri_entry", "llm_url_entry", "llm_api_key_entry", "llm_model_entry",
                             "tts_url_entry"};
    for (int i : {4, 2, 0, 3, 1})
        w.set_text(entries[i], values[i]);
    w.click("deploy_send_button");
    QCOMPARE(w.device->read_available(), frame);
    const ShownBox box = w.take_box();
    QCOMPARE(box.title, u"发送成功"_s);
    QCOMPARE(box.text, u"部署配置已发送！"_s);
    QCOMPARE(w.status(), u"状态: 已发送部署配置"_s);
    // The entries keep their text after a successful send, untrimmed, unlike the free text box,
    // which is emptied.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(w.find<QLineEdit>(entries[i])->text(), values[i]);
}

// The column characters is the count the status line reports: characters after trimming, not
// bytes. In the first row the outer white space goes but the two spaces before the inner line
// break stay, so 3 + 2 + 1 + 3 = 9.
void TestSendActions::data_sends_the_trimmed_text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("characters");
    QTest::newRow("two lines with trailing spaces")
        << u"\n one  \ntwo  \n"_s << QByteArray("one  \ntwo") << 9;
    QTest::newRow("two chinese characters") << u"中文"_s << hex("d6d0cec4") << 2;
    // The emoji is two UTF-16 units but counts as one character and becomes a single ?, giving 3.
    // Free text is sent with substitutes where the WiFi and deploy entries refuse.
    QTest::newRow("emoji") << u"a\U0001F600b"_s << QByteArray("a?b") << 3;
}

void TestSendActions::data_sends_the_trimmed_text()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(int, characters);
    WindowFixture w;
    w.set_text("text_to_send", text);
    w.click("send_button");
    QCOMPARE(w.device->read_available().toHex(' '), bytes.toHex(' '));
    const ShownBox box = w.take_box();
    QCOMPARE(box.title, u"发送成功"_s);
    QCOMPARE(box.text, u"数据已成功发送！"_s);
    QCOMPARE(box.text_box, text); // cleared only once the box is dismissed
    QCOMPARE(w.status(), u"状态: 已发送 %1 字符 (GBK)"_s.arg(characters));
    // The box is emptied after success only; the failure tests below check that the text is still
    // there.
    QVERIFY(w.find<QPlainTextEdit>("text_to_send")->toPlainText().isEmpty());
}

void TestSendActions::data_sends_the_text_as_typed_data()
{
    // Typed: Return and Shift+Return for \n and U+2028, the rest committed as an input
    // method does; pasted: inserted in one go.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("characters");
    // toPlainText() turns U+00A0 into an ordinary space, which would be sent as 20. The expected
    // 3f holds only if the character reaches the encoder unchanged.
    QTest::newRow("no-break space, which GBK lacks") << u"a\u00A0b"_s << QString() << hex("61 3f 62") << 3;
    QTest::newRow("no-break spaces at the ends are trimmed")
        << u"\u00A0中\u00A0"_s << QString() << hex("d6d0") << 1;
    QTest::newRow("Return") << u"a\nb"_s << QString() << hex("61 0a 62") << 3;
    // Six characters: a, the separator, b, the line break, the no-break space and c. The separator
    // is sent as 0a like a line break, and the no-break space becomes 3f because it starts an
    // inner line, not the text, and so is not trimmed.
    QTest::newRow("Shift+Return, a line break inside a line")
        << u"a\u2028b\n\u00A0c"_s << QString() << hex("61 0a 62 0a 3f 63") << 6;
    QTest::newRow("pasted line and paragraph separators")
        << QString() << u"a\u2028b\u2029c\u00A0"_s << hex("61 0a 62 0a 63") << 5;
    // CR LF counts as one line break and a lone CR as another, so a, b and c with two breaks make
    // 5.
    QTest::newRow("pasted CR LF") << QString() << u"a\r\nb\rc"_s << hex("61 0a 62 0a 63") << 5;
}

void TestSendActions::data_sends_the_text_as_typed()
{
    QFETCH(QString, typed);
    QFETCH(QString, pasted);
    QFETCH(QByteArray, bytes);
    QFETCH(int, characters);
    WindowFixture w;
    auto *box = w.find<QPlainTextEdit>("text_to_send");
    // Keys and focus behave as they do for an operator only in a window that is really on screen,
    // hence the wait before setFocus().
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    box->setFocus();
    // The loop steps through UTF-16 units, so a typed row must stay within characters of one unit;
    // a surrogate pair would be committed as two halves.
    for (const QChar ch : typed) {
        if (ch == u'\n') {
            QTest::keyClick(box, Qt::Key_Return);
        } else if (ch == QChar::LineSeparator) {
            QTest::keyClick(box, Qt::Key_Return, Qt::ShiftModifier);
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(ch);
            QApplication::sendEvent(box, &commit);
        }
    }
    if (!pasted.isEmpty())
        box->insertPlainText(pasted);
    w.click("send_button");
    QCOMPARE(w.device->read_available().toHex(' '), bytes.toHex(' '));
    QCOMPARE(w.take_box().title, u"发送成功"_s);
    QCOMPARE(w.status(), u"状态: 已发送 %1 字符 (GBK)"_s.arg(characters));
}

void TestSendActions::refusals_write_nothing_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    const int warning = int(MessageKind::warning);
    const int error = int(MessageKind::error);
    QTest::newRow("ssid of spaces") << u"wifi_ssid_entry"_s << u"  \u3000 "_s << u"wifi_send_button"_s
                                    << warning << u"提示"_s << u"WIFI名称不能为空！"_s;
    QTest::newRow("configuration of white space")
        << u"llm_model_entry"_s << u" \t "_s << u"deploy_send_button"_s << warning << u"提示"_s
        << u"至少需要填写一项配置！"_s;
    QTest::newRow("empty free text") << u"text_to_send"_s << u" \n\n "_s << u"send_button"_s << warning
                                     << u"提示"_s << u"发送内容不能为空！"_s;
    // Two positions are reported. The smiley is the 4th character of the name, and since nine
    // characters, ~~@@ssid:, precede the name in the frame, it is the 9 + 4 = 13th of the message.
    QTest::newRow("emoji in ssid") << u"wifi_ssid_entry"_s << u"lab\U0001F600"_s << u"wifi_send_button"_s
                                   << error << u"发送失败"_s
                                   << u"WIFI名称第 4 个字符 U+1F600 无法用 GBK 编码（消息第 13 个字符），"
                                      u"请改用 GBK 支持的字符"_s;
    // First in the name, so 9 + 1 = 10th in the message.
    QTest::newRow("euro in ssid") << u"wifi_ssid_entry"_s << u"€lab"_s << u"wifi_send_button"_s << error
                                  << u"发送失败"_s
                                  << u"WIFI名称第 1 个字符 U+20AC 无法用 GBK 编码（消息第 10 个字符），"
                                     u"请改用 GBK 支持的字符"_s;
    // The message position counts the text of the frame up to the value: ##CONFIG## and a space
    // are 11 characters, {"llm_url": " adds 13, and the separator is the 9th of the url, so 11 +
    // 13 + 9 = 33.
    QTest::newRow("line separator in a url")
        << u"llm_url_entry"_s << u"http://a\u2028b"_s << u"deploy_send_button"_s << error << u"发送失败"_s
        << u"url第 9 个字符 U+2028 无法用 GBK 编码（消息第 33 个字符），请改用 GBK 支持的字符"_s;
}

// For each row one entry is given a value the window must turn down, and then the device, the box,
// the status line and the entry are checked.
void TestSendActions::refusals_write_nothing()
{
    QFETCH(QString, entry);
    QFETCH(QString, value);
    QFETCH(QString, button);
    QFETCH(int, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    WindowFixture w;
    if (button == u"wifi_send_button" && entry != u"wifi_ssid_entry")
        w.set_text("wifi_ssid_entry", u"lab"_s);
    w.set_text(entry.toLatin1().constData(), value);
    w.click(button.toLatin1().constData());
    // Nothing at all may arrive, not even the encodable characters before the bad one, so the
    // whole message has to be encoded before the first byte is written.
    QCOMPARE(w.device->read_available(100ms), QByteArray());
    const ShownBox box = w.take_box();
    QCOMPARE(int(box.kind), kind);
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, text);
    QCOMPARE(w.status(), w.connected_status);
    // The free text box is not a QLineEdit, so looking it up as one gives null and the other
    // branch checks it.
    if (auto *line = w.find<QLineEdit>(entry.toLatin1().constData()))
        QCOMPARE(line->text(), value);
    else
        QCOMPARE(w.find<QPlainTextEdit>("text_to_send")->toPlainText(), value);
}

void TestSendActions::unplugged_device_fails_every_send_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("text"); // %1 stands for the port's name
    // The port's name is known only once a fixture exists, so %1 stays in the text here and the
    // test body fills it in.
    const QString gone = u"串口 %1 已断开，发送失败：请检查设备连接，然后关闭并重新打开串口。"_s
        + system_text(unplugged_error);
    QTest::newRow("wifi") << u"wifi_send_button"_s << gone;
    QTest::newRow("deploy") << u"deploy_send_button"_s << gone;
    QTest::newRow("data") << u"send_button"_s << u"错误: "_s + gone;
}

void TestSendActions::unplugged_device_fails_every_send()
{
    QFETCH(QString, button);
    QFETCH(QString, text);
    WindowFixture w;
    // All three forms are filled, so whichever button the row names gets past the checks for empty
    // input and reaches the write.
    w.set_text("wifi_ssid_entry", u"lab"_s);
    w.set_text("llm_model_entry", u"m1"_s);
    w.set_text("text_to_send", u"hello"_s);
    w.device->unplug();
    // The second round shows that a failed send leaves the window as it was: still reported as
    // connected, with the same error and not a different one for the next try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        w.click(button.toLatin1().constData());
        const ShownBox box = w.take_box();
        QCOMPARE(box.kind, MessageKind::error);
        QCOMPARE(box.title, u"发送失败"_s);
        QCOMPARE(box.text, text.arg(w.device->port_name()));
        QCOMPARE(w.status(), w.connected_status);
        QCOMPARE(w.find<QPlainTextEdit>("text_to_send")->toPlainText(), u"hello"_s);
    }

    // The window still answers: the port closes, and a new device opens.
    w.click("close_button");
    QCOMPARE(w.take_box().text, u"串口已关闭。"_s);
    // The new device can have another port name, so it is typed into the combo box. The text box
    // still holds hello from the failed sends, which is what the new device receives.
    const auto replugged = plug_device();
    w.find<QComboBox>("port_combo")->setEditText(replugged->port_name());
    w.click("open_button");
    QCOMPARE(w.take_box().title, u"成功"_s);
    w.click("send_button");
    QCOMPARE(w.take_box().title, u"发送成功"_s);
    QCOMPARE(replugged->read_available(), QByteArray("hello"));
}

void TestSendActions::stalled_device_times_out()
{
    WindowFixture w({.stall_timeout = 300ms});
    // The device reads nothing, so the line fills up and stops taking bytes.
    w.device->stall();
    // 4 << 20 is 4,194,304 characters of one byte each, far more than the line holds while nobody
    // reads, so the send must run into the 300 ms limit set above.
    w.set_text("text_to_send", QString(4 << 20, u'x'));
    w.click("send_button");
    const ShownBox box = w.take_box();
    QCOMPARE(box.title, u"发送超时"_s);
    QCOMPARE(box.text, u"数据发送超时！"_s);
    // A timeout does not close the port, and the text stays in full so that the operator can send
    // it again.
    QCOMPARE(w.status(), w.connected_status);
    QCOMPARE(w.find<QPlainTextEdit>("text_to_send")->toPlainText().size(), 4 << 20);
}

void TestSendActions::failed_close_leaves_sends_answering_not_open()
{
#ifdef Q_OS_WIN
    QSKIP("Windows' close of a port cannot be made to fail from outside Qt, which holds the handle");
#else
    // The device is present but its port is not opened yet, which lets the descriptors be listed
    // before and after open_port().
    WindowFixture w(WindowFixture::Arrangement::plugged_in);
    const QString port = w.device->port_name();
    const QList<int> before = descriptors_on(port);
    w.open_port();
    QList<int> opened = descriptors_on(port);
    // Descriptors that were on the port beforehand belong to someone else. Taking them away leaves
    // the one the window opened, and the size check makes sure the right one is closed below.
    for (int fd : before)
        opened.removeAll(fd);
    QCOMPARE(opened.size(), 1);
    // The descriptor vanishes under the port, so closing it fails.
    ::close(opened.first());
    w.click("close_button");
    ShownBox box = w.take_box();
    QCOMPARE(box.title, u"关闭串口失败"_s);
    // The window's own close then works on a descriptor that no longer exists, which is where
    // EBADF comes from.
    QCOMPARE(box.text,
             u"错误: 关闭串口 %1 时出错：如果之后无法再打开，请重新插拔设备。"_s.arg(port)
                 + system_text(EBADF));

    // After the failed close the buttons stay enabled, but the port counts as not open: each send
    // answers so instead of writing.
    QVERIFY(w.find<QPushButton>("close_button")->isEnabled());
    for (const char *button : {"wifi_send_button", "deploy_send_button", "send_button"}) {
        QVERIFY(w.find<QPushButton>(button)->isEnabled());
        w.click(button);
        box = w.take_box();
        QCOMPARE(box.title, u"错误"_s);
        QCOMPARE(box.text, u"串口未打开！"_s);
    }
    // Closing once more is silent. Each earlier box has been taken, so an empty list means that
    // this click added none.
    w.click("close_button");
    QVERIFY(w.boxes.isEmpty());
#endif
}

// Takes the window through success, refusal, a lost device and closing, gathers everything it
// showed, logged or printed, and searches that for the password and the key.
void TestSendActions::secrets_never_leave_the_entries()
{
    const QString password = u"Pw-7788-hush"_s;
    const QString key = u"sk-test-6f1d2c9a"_s;
    message_log.clear();
    // The handler replaces Qt's default one, so these messages no longer reach standard error;
    // they have to be collected separately from the captured output.
    const QtMessageHandler previous = qInstallMessageHandler(log_messages);
    OutputCapture output;
    QStringList shown;
    {
        // The inner scope destroys the window while both captures are still active, so output from
        // its destruction is searched too.
        WindowFixture w;
        w.on_box = [&](const ShownBox &box) { shown << box.title << box.text << box.status; };
        w.set_text("wifi_ssid_entry", u"lab"_s);
        w.set_text("wifi_pwd_entry", password);
        w.set_text("llm_api_key_entry", key);
        w.click("wifi_send_button");
        w.click("deploy_send_button");
        shown << w.status();
        // Characters GBK lacks make both sends fail at encoding, the path whose error text
        // describes the offending entry. It may name the code point but must not quote the
        // character.
        w.set_text("wifi_pwd_entry", password + u"€"_s);
        w.set_text("llm_api_key_entry", key + u"\U0001F511"_s);
        w.click("wifi_send_button");
        w.click("deploy_send_button");
        w.device->unplug();
        w.set_text("wifi_pwd_entry", password);
        w.click("wifi_send_button");
        w.click("close_button");
        shown << w.status();
        // Two successes, two refusals, the failed send after unplugging and the close make six.
        // The count proves that each path was really taken.
        QCOMPARE(w.boxes.size(), 6);
    }
    // Output is restored before the checks, so that a failure is reported on the real streams and
    // not into the capture file.
    const QByteArray printed = output.finish();
    qInstallMessageHandler(previous);
    const QString everything = shown.join(u'\n') + message_log + QString::fromUtf8(printed);
    // Short pieces of each secret are searched for as well, so a value shown in part, for instance
    // with its ends masked, still counts as leaked.
    for (const QString &secret : {password, key, u"7788"_s, u"6f1d"_s, u"€"_s, u"\U0001F511"_s})
        QVERIFY2(!everything.contains(secret), qPrintable(u"leaked: "_s + secret));
}

void TestSendActions::megabyte_of_text_arrives_whole()
{
    WindowFixture w;
    // Built from pieces whose GBK bytes are known, numbered so order shows.
    QString text;
    QByteArray expected;
    // Runs until the expected bytes, not the characters, reach 1 << 20 = 1,048,576.
    for (int line = 0; expected.size() < (1 << 20); ++line) {
        const QByteArray number = QByteArray::number(line);
        text += u"第"_s + QString::fromLatin1(number) + u"行 line of text, 中英混合。\n"_s;
        expected +=
            hex("b5da") + number + hex("d0d0") + " line of text, " + hex("d6d0d3a2bbecbacfa1a3") + '\n';
    }
    // The window trims the text before sending, so the last line break would never arrive and must
    // not be expected.
    text.chop(1);
    expected.chop(1);
    // The reader starts before the click because the line holds far less than a megabyte: with
    // nobody reading, the send would stall. It uses w and expected by reference, so neither may be
    // changed or destroyed before get() returns.
    auto reader =
        std::async(std::launch::async, [&] { return w.device->read_exactly(expected.size(), 60s); });
    w.set_text("text_to_send", text);
    w.click("send_button");
    const QByteArray got = reader.get();
    QCOMPARE(w.take_box().title, u"发送成功"_s);
    // The size is compared first, so that lost or extra bytes show up as two numbers before the
    // contents are compared.
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
}

void TestSendActions::pasted_megabyte_on_one_line_arrives_whole_data()
{
    QTest::addColumn<QString>("typed"); // in the box before the paste
    QTest::addColumn<QString>("piece"); // repeated without a space to make the pasted line
    QTest::addColumn<QByteArray>("typed_bytes");
    QTest::addColumn<QByteArray>("piece_bytes");
    QTest::newRow("letters") << QString() << u"abcdefghijklmnopqrstuvwxyz"_s << QByteArray()
                             << QByteArray("abcdefghijklmnopqrstuvwxyz");
    QTest::newRow("chinese") << QString() << u"中文"_s << QByteArray() << hex("d6d0 cec4");
    QTest::newRow("after a typed word")
        << u"start "_s << u"0123456789"_s << QByteArray("start ") << QByteArray("0123456789");
}

void TestSendActions::pasted_megabyte_on_one_line_arrives_whole()
{
    QFETCH(QString, typed);
    QFETCH(QString, piece);
    QFETCH(QByteArray, typed_bytes);
    QFETCH(QByteArray, piece_bytes);
    WindowFixture w({.shown = true});
    // Rounded down to whole pieces: 1,048,576 / 26 gives 40,329 alphabets, or 1,048,554 bytes, and
    // the four-byte Chinese piece fits exactly 262,144 times.
    const qsizetype pieces = (1 << 20) / piece_bytes.size();
    const QString line = piece.repeated(pieces);
    const QByteArray expected = typed_bytes + piece_bytes.repeated(pieces);
    auto *box = w.find<QPlainTextEdit>("text_to_send");
    box->setPlainText(typed);
    // setPlainText() leaves the cursor at the start, and the paste has to go in behind the typed
    // word.
    box->moveCursor(QTextCursor::End);
    QGuiApplication::clipboard()->setText(line);
    box->paste();
    // The paste must stay a single paragraph, or line breaks would turn up among the bytes.
    QCOMPARE(box->document()->blockCount(), 1);

    // Reading has to run alongside the send, as in the test above.
    auto reader =
        std::async(std::launch::async, [&] { return w.device->read_exactly(expected.size(), 60s); });
    w.click("send_button");
    const QByteArray got = reader.get();
    QCOMPARE(w.take_box().title, u"发送成功"_s);
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    // With the line gone the box wraps between words again.
    box->insertPlainText(paragraph_of_words(200));
    QVERIFY(wraps_between_words(box));
}

// The test class is declared in a .cpp file, so the moc output has to be included here; without it
// the class's meta-object would be undefined at link time.
QTEST_MAIN(TestSendActions)
#include "test_send_actions.moc"
