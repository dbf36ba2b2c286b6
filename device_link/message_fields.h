#pragma once

#include <QStringView>

namespace device_link {

// A value the operator types into a message, named as the window labels it.
// A secret is masked in the window and no failure description quotes a character of it.
struct MessageField {
    QStringView label;
    bool secret;
};

namespace fields {
inline constexpr MessageField wifi_ssid{u"WIFI名称", false};
inline constexpr MessageField wifi_pwd{u"WIFI密码", true};
inline constexpr MessageField asr_uri{u"语音识别(asr_uri)", false};
inline constexpr MessageField llm_url{u"url", false};
inline constexpr MessageField llm_api_key{u"api_key", true};
inline constexpr MessageField llm_model{u"model", false};
inline constexpr MessageField tts_url{u"语音合成(tts_url)", false};
} // namespace fields

} // namespace device_link
