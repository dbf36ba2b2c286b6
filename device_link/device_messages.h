#pragma once

#include "link_failure.h"

#include <QByteArray>
#include <QStringView>

#include <optional>

namespace device_link {

// A character GBK does not hold, in a frame that must go out exactly or not at all.
class EncodeFailure : public LinkFailure {
public:
    using LinkFailure::LinkFailure;
};

// "~~@@ssid:<ssid>;pwd:<pwd>;@@~~\n" in GBK. Throws EncodeFailure.
QByteArray build_wifi_message(QStringView ssid, QStringView pwd);

// "##CONFIG## {json} ##CONFIG##\n" in GBK with only the non-empty values.
// std::nullopt when every value is empty. Throws EncodeFailure.
std::optional<QByteArray> build_config_message(QStringView asr_uri, QStringView llm_url,
                                               QStringView llm_api_key, QStringView llm_model,
                                               QStringView tts_url);

// Free text in GBK, each character GBK lacks replaced by '?'. Never fails.
QByteArray encode_data_text(QStringView text);

} // namespace device_link
