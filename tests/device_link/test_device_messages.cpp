#include "device_messages.h"
#include "failure_of.h"
#include "gbk.h"
#include "literals.h"
#include "unicode_text.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace device_link;

namespace {

const QByteArray config_head = "##CONFIG## ";
const QByteArray config_tail = " ##CONFIG##\n";

} // namespace

class TestDeviceMessages : public QObject {
    Q_OBJECT

private slots:
    void gbk_encodable_data();
    void gbk_encodable();
    void gbk_unencodable_data();
    void gbk_unencodable();

    void wifi_message_data();
    void wifi_message();
    void wifi_message_unencodable_data();
    void wifi_message_unencodable();

    void config_message_data();
    void config_message();
    void config_message_all_empty();
    void config_message_unencodable_data();
    void config_message_unencodable();

    void data_text_data();
    void data_text();

    void trim_data();
    void trim();
};

void TestDeviceMessages::gbk_encodable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QString ascii;
    QByteArray ascii_bytes;
    for (char16_t c = 0; c < 0x80; ++c) {
        ascii += QChar(c);
        ascii_bytes += char(c);
    }
    QTest::newRow("all of ASCII") << ascii << ascii_bytes;
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("U+00B7 U+2014 U+3000 U+4E2D") << u"·—　中"_s << hex("A1 A4 A1 AA A1 A1 D6 D0");
    QTest::newRow("symbols") << u"¤×ΑА…‰①！￥"_s
                             << hex("A1 E8 A1 C1 A6 A1 A7 A1 A1 AD A1 EB A2 D9 A3 A1 A3 A4");
    QTest::newRow("U+4E00-U+4E0F, GB2312 and GBK extension")
        << text_of({0x4E00, 0x4E01, 0x4E02, 0x4E03, 0x4E04, 0x4E05, 0x4E06, 0x4E07, 0x4E08, 0x4E09, 0x4E0A,
                    0x4E0B, 0x4E0C, 0x4E0D, 0x4E0E, 0x4E0F})
        << hex("D2 BB B6 A1 81 40 C6 DF 81 41 81 42 81 43 CD F2"
               "D5 C9 C8 FD C9 CF CF C2 D8 A2 B2 BB D3 EB 81 44");
    QTest::newRow("CJK edges, compatibility and vertical forms")
        << text_of({0x554A, 0x9F44, 0x9FA5, 0xF92C, 0xFE30, 0x3007})
        << hex("B0 A1 F7 FE FD 9B FD 9C A9 55 A9 96");
    QTest::newRow("ASCII and Chinese mixed") << u"ab中c"_s << hex("61 62 D6 D0 63");
}

void TestDeviceMessages::gbk_encodable()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);

    // Both append to what out already holds.
    QByteArray strict = hex("FF");
    QCOMPARE(gbk::encode_strict(text, strict).has_value(), false);
    QCOMPARE(strict, hex("FF") + bytes);

    QByteArray replaced = hex("FF");
    gbk::encode_replacing(text, replaced);
    QCOMPARE(replaced, hex("FF") + bytes);
}

void TestDeviceMessages::gbk_unencodable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("index");
    QTest::addColumn<uint>("code_point");
    QTest::addColumn<QByteArray>("replaced");

    const auto between = [](char32_t c) { return text_of({'a', c, 'b'}); };
    for (const char32_t c : {0x0080, 0x009F, 0x00A5, 0x20AC, 0xE000, 0xF8FF, 0x00AD, 0x200B, 0x2028, 0xFEFF,
                             0x9FA6, 0x10000, 0x1F600, 0xE0001, 0x10FFFF})
        QTest::addRow("U+%04X", uint(c)) << between(c) << qsizetype(1) << uint(c) << hex("61 3F 62");

    QTest::newRow("lone high surrogate") << between(0xD800) << qsizetype(1) << 0xD800u << hex("61 3F 62");
    QTest::newRow("lone low surrogate") << between(0xDC00) << qsizetype(1) << 0xDC00u << hex("61 3F 62");
    QTest::newRow("high surrogate ends the text")
        << text_of({'a', 0xDBFF}) << qsizetype(1) << 0xDBFFu << hex("61 3F");
    QTest::newRow("surrogates in reverse order")
        << text_of({0xDC00, 0xD800}) << qsizetype(0) << 0xDC00u << hex("3F 3F");
    QTest::newRow("index in characters, not bytes")
        << u"中文ab\U0001F600€"_s << qsizetype(4) << 0x1F600u << hex("D6 D0 CE C4 61 62 3F 3F");
    QTest::newRow("every kind in a row") << text_of({0x20AC, 'a', 0x1F600, 'b', 0xD800, 'c', 0x00AD, 0x4E2D})
                                         << qsizetype(0) << 0x20ACu << hex("3F 61 3F 62 3F 63 3F D6 D0");

    // Far beyond the stretch that iconv converts ahead before it finds the character.
    QTest::newRow("after a long encodable run")
        << QString(10000, u'中') + text_of({0x00AD, 0x4E2D}) << qsizetype(10000) << 0xADu
        << hex("D6 D0").repeated(10000) + hex("3F D6 D0");
    QTest::newRow("many close together") << text_of({0x00AD, 0x4E2D, 0x1F600, 0x20AC, 'a'}).repeated(300)
                                         << qsizetype(0) << 0xADu << hex("3F D6 D0 3F 3F 61").repeated(300);
}

void TestDeviceMessages::gbk_unencodable()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, index);
    QFETCH(uint, code_point);
    QFETCH(QByteArray, replaced);

    QByteArray strict;
    const auto failure = gbk::encode_strict(text, strict);
    QVERIFY(failure.has_value());
    QCOMPARE(failure->index, index);
    QCOMPARE(uint(failure->code_point), code_point);

    QByteArray out;
    gbk::encode_replacing(text, out);
    QCOMPARE(out, replaced);
}

void TestDeviceMessages::wifi_message_data()
{
    QTest::addColumn<QString>("ssid");
    QTest::addColumn<QString>("pwd");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("abc, empty password") << u"abc"_s << QString() << QByteArray("~~@@ssid:abc;pwd:;@@~~\n");
    QTest::newRow("both empty") << QString() << QString() << QByteArray("~~@@ssid:;pwd:;@@~~\n");
    QTest::newRow("Chinese, two bytes a character")
        << u"中文"_s << u"密码"_s
        << "~~@@ssid:" + hex("D6 D0 CE C4") + ";pwd:" + hex("C3 DC C2 EB") + ";@@~~\n";
    QTest::newRow("separators go out verbatim")
        << u"a;b@c"_s << u"p;w@d:~~"_s << QByteArray("~~@@ssid:a;b@c;pwd:p;w@d:~~;@@~~\n");
}

void TestDeviceMessages::wifi_message()
{
    QFETCH(QString, ssid);
    QFETCH(QString, pwd);
    QFETCH(QByteArray, frame);

    QCOMPARE(build_wifi_message(ssid, pwd), frame);
}

void TestDeviceMessages::wifi_message_unencodable_data()
{
    QTest::addColumn<QString>("ssid");
    QTest::addColumn<QString>("pwd");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QStringList>("hidden");

    QTest::newRow("emoji in SSID")
        << u"ab\U0001F600"_s << u"pw"_s
        << u"WIFI名称第 3 个字符 U+1F600 无法用 GBK 编码（消息第 12 个字符），请改用 GBK 支持的字符"_s
        << QStringList();
    QTest::newRow("euro in SSID after Chinese")
        << u"中文€"_s << QString()
        << u"WIFI名称第 3 个字符 U+20AC 无法用 GBK 编码（消息第 12 个字符），请改用 GBK 支持的字符"_s
        << QStringList();
    QTest::newRow("six hex digits")
        << text_of({0x10FFFF}) << QString()
        << u"WIFI名称第 1 个字符 U+10FFFF 无法用 GBK 编码（消息第 10 个字符），请改用 GBK 支持的字符"_s
        << QStringList();
    QTest::newRow("lone surrogate in SSID")
        << text_of({'a', 0xDC00}) << QString()
        << u"WIFI名称第 2 个字符 U+DC00 无法用 GBK 编码（消息第 11 个字符），请改用 GBK 支持的字符"_s
        << QStringList();
    QTest::newRow("euro in password")
        << u"s"_s << u"x€"_s
        << u"WIFI密码第 2 个字符无法用 GBK 编码（消息第 17 个字符），请改用 GBK 支持的字符"_s
        << QStringList{u"€"_s, u"U+"_s, u"20AC"_s};
    QTest::newRow("emoji in password")
        << u"s"_s << u"\U0001F600"_s
        << u"WIFI密码第 1 个字符无法用 GBK 编码（消息第 16 个字符），请改用 GBK 支持的字符"_s
        << QStringList{u"\U0001F600"_s, u"U+"_s, u"1F600"_s};
    QTest::newRow("SSID reported before password")
        << u"\U0001F600"_s << u"€"_s
        << u"WIFI名称第 1 个字符 U+1F600 无法用 GBK 编码（消息第 10 个字符），请改用 GBK 支持的字符"_s
        << QStringList();
}

void TestDeviceMessages::wifi_message_unencodable()
{
    QFETCH(QString, ssid);
    QFETCH(QString, pwd);
    QFETCH(QString, description);
    QFETCH(QStringList, hidden);

    const Failure said = failure_of([&] { build_wifi_message(ssid, pwd); });
    QCOMPARE(said.kind, Failure::Kind::encode);
    QCOMPARE(said.description, description);
    for (const QString &secret : hidden)
        QVERIFY2(!said.description.contains(secret), qPrintable(secret));
}

void TestDeviceMessages::config_message_data()
{
    QTest::addColumn<QString>("asr_uri");
    QTest::addColumn<QString>("llm_url");
    QTest::addColumn<QString>("llm_api_key");
    QTest::addColumn<QString>("llm_model");
    QTest::addColumn<QString>("tts_url");
    QTest::addColumn<QByteArray>("object");

    const QString none;
    QTest::newRow("only tts_url") << none << none << none << none << u"t"_s
                                  << QByteArray(R"({"tts_url": "t"})");
    QTest::newRow("only model") << none << none << none << u"m1"_s << none
                                << QByteArray(R"({"llm_model": "m1"})");
    QTest::newRow("all five in fixed order")
        << u"a"_s << u"u"_s << u"k"_s << u"m"_s << u"t"_s
        << QByteArray(
               R"({"asr_uri": "a", "llm_url": "u", "llm_api_key": "k", "llm_model": "m", "tts_url": "t"})");
    QTest::newRow("empty values left out, solidus as itself")
        << u"ws://h:1/asr"_s << none << u"k"_s << none << none
        << QByteArray(R"({"asr_uri": "ws://h:1/asr", "llm_api_key": "k"})");
    QTest::newRow("quote, backslash, tab escaped; U+007F as itself")
        << none << none << none << text_of({'q', '"', 'b', '\\', 's', '\t', '/', 0x7F}) << none
        << QByteArray(R"({"llm_model": "q\"b\\s\t/)"
                      "\x7f"
                      R"("})");
    QTest::newRow("control characters")
        << none << text_of({0x08, 0x0C, 0x0A, 0x0D, 0x00, 0x01, 0x1B, 0x1F, ' '}) << none << none << none
        << QByteArray(R"({"llm_url": "\b\f\n\r\u0000\u0001\u001b\u001f "})");
    QTest::newRow("Chinese model in GBK, unescaped")
        << none << none << none << u"模型"_s << none
        << hex("7B 22 6C 6C 6D 5F 6D 6F 64 65 6C 22 3A 20 22 C4 A3 D0 CD 22 7D");
}

void TestDeviceMessages::config_message()
{
    QFETCH(QString, asr_uri);
    QFETCH(QString, llm_url);
    QFETCH(QString, llm_api_key);
    QFETCH(QString, llm_model);
    QFETCH(QString, tts_url);
    QFETCH(QByteArray, object);

    const auto frame = build_config_message(asr_uri, llm_url, llm_api_key, llm_model, tts_url);
    QVERIFY(frame.has_value());
    QCOMPARE(*frame, config_head + object + config_tail);
}

void TestDeviceMessages::config_message_all_empty()
{
    QCOMPARE(build_config_message({}, {}, {}, {}, {}), std::nullopt);
}

void TestDeviceMessages::config_message_unencodable_data()
{
    QTest::addColumn<QString>("asr_uri");
    QTest::addColumn<QString>("llm_url");
    QTest::addColumn<QString>("llm_api_key");
    QTest::addColumn<QString>("llm_model");
    QTest::addColumn<QString>("tts_url");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QStringList>("hidden");

    const QString none;
    QTest::newRow("U+2028 in model")
        << none << none << none << u"a\u2028"_s << none
        << u"model第 2 个字符 U+2028 无法用 GBK 编码（消息第 28 个字符），请改用 GBK 支持的字符"_s
        << QStringList();
    QTest::newRow("euro after an escaped quote")
        << u"a\"€"_s << none << none << none << none
        << u"语音识别(asr_uri)第 3 个字符 U+20AC 无法用 GBK 编码（消息第 28 个字符），请改用 GBK 支持的字符"_s
        << QStringList();
    QTest::newRow("lone surrogate in url")
        << none << text_of({0x4E2D, 0xD800}) << none << none << none
        << u"url第 2 个字符 U+D800 无法用 GBK 编码（消息第 26 个字符），请改用 GBK 支持的字符"_s
        << QStringList();
    QTest::newRow("yen in tts_url after every other value")
        << u"a"_s << u"u"_s << u"k"_s << u"m"_s << u"\t¥"_s
        << u"语音合成(tts_url)第 2 个字符 U+00A5 无法用 GBK 编码（消息第 97 个字符），请改用 GBK 支持的字符"_s
        << QStringList();
    QTest::newRow("emoji in api_key")
        << u"a"_s << none << u"k\U0001F600"_s << none << none
        << u"api_key第 2 个字符无法用 GBK 编码（消息第 46 个字符），请改用 GBK 支持的字符"_s
        << QStringList{u"\U0001F600"_s, u"U+"_s, u"1F600"_s};
    QTest::newRow("first value in the message reported")
        << none << u"\U0001F600"_s << none << u"€"_s << none
        << u"url第 1 个字符 U+1F600 无法用 GBK 编码（消息第 25 个字符），请改用 GBK 支持的字符"_s
        << QStringList();
}

void TestDeviceMessages::config_message_unencodable()
{
    QFETCH(QString, asr_uri);
    QFETCH(QString, llm_url);
    QFETCH(QString, llm_api_key);
    QFETCH(QString, llm_model);
    QFETCH(QString, tts_url);
    QFETCH(QString, description);
    QFETCH(QStringList, hidden);

    const Failure said =
        failure_of([&] { build_config_message(asr_uri, llm_url, llm_api_key, llm_model, tts_url); });
    QCOMPARE(said.kind, Failure::Kind::encode);
    QCOMPARE(said.description, description);
    for (const QString &secret : hidden)
        QVERIFY2(!said.description.contains(secret), qPrintable(secret));
}

void TestDeviceMessages::data_text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("nothing added") << u"abc"_s << hex("61 62 63");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("two lines") << u"ab\ncd"_s << hex("61 62 0A 63 64");
    QTest::newRow("CR LF as given") << u"a\r\nb"_s << hex("61 0D 0A 62");
    QTest::newRow("Chinese") << u"中文"_s << hex("D6 D0 CE C4");
    QTest::newRow("emoji, one ?") << u"a\U0001F600b"_s << hex("61 3F 62");
    QTest::newRow("lone surrogate") << text_of({'a', 0xD83D, 'b'}) << hex("61 3F 62");
    QTest::newRow("euro") << u"1€"_s << hex("31 3F");
}

void TestDeviceMessages::data_text()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);

    QCOMPARE(encode_data_text(text), bytes);
}

void TestDeviceMessages::trim_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("trimmed");

    const char32_t set[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x001C, 0x001D, 0x001E, 0x001F, 0x0020,
                            0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                            0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t c : set)
        QTest::addRow("U+%04X stripped", uint(c))
            << text_of({c, c, 'a', c, 'b', c}) << text_of({'a', c, 'b'});

    for (const char32_t c : {0x0008, 0x000E, 0x001B, 0x180E, 0x200B, 0xFEFF})
        QTest::addRow("U+%04X kept", uint(c)) << text_of({c, 'a', c}) << text_of({c, 'a', c});

    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("only white space") << u" \t\u3000\u2029"_s << QString();
    QTest::newRow("mixed at both ends") << u"\u3000\u00A0 a \t b\u2029\r\n"_s << u"a \t b"_s;
}

void TestDeviceMessages::trim()
{
    QFETCH(QString, text);
    QFETCH(QString, trimmed);

    QCOMPARE(device_link::trim(text), trimmed);
}

QTEST_GUILESS_MAIN(TestDeviceMessages)
#include "test_device_messages.moc"
