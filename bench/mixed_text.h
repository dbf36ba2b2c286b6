#pragma once

#include <QString>
#include <QStringView>

namespace bench {

// Chinese prose mixed with ASCII settings, as an operator might paste it;
// every character is in GBK.
inline QString mixed_text(qsizetype gbk_bytes)
{
    static constexpr QStringView pattern =
        u"设备启动后请检查 WiFi 连接状态，若 signal < -70dBm 则重新配置天线位置。\n"
        u"model: qwen-7b-chat; temperature=0.7；服务地址 https://asr.example.invalid/v1/stream\n"
        u"语音合成（tts）使用女声，语速 1.2 倍，音量 80%。请勿在潮湿环境中长时间运行！\n"
        u"{\"key\": \"value\", \"中文键\": [1, 2, 3]} —— 测试数据：甲乙丙丁戊己庚辛壬癸\n";
    QString text;
    text.reserve(gbk_bytes);
    qsizetype bytes = 0;
    for (qsizetype i = 0; bytes < gbk_bytes; i = (i + 1) % pattern.size()) {
        QChar c = pattern[i];
        const int width = c.unicode() < 0x80 ? 1 : 2;
        if (bytes + width > gbk_bytes)
            c = u'.';
        text += c;
        bytes += c.unicode() < 0x80 ? 1 : 2;
    }
    return text;
}

} // namespace bench
