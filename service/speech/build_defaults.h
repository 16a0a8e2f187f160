// The installation values of the speech services that this build was
// configured with: the default AppId of the iFlytek recognizer and the
// default key pairs of the cloud recognizer (interfaces 1.0 and 2.0). They
// come from the CMake cache variables VOSTREL_XFYUN_APP_ID,
// VOSTREL_ALIYUN_KEY_ID, VOSTREL_ALIYUN_KEY_SECRET, VOSTREL_ALIYUN20_KEY_ID and
// VOSTREL_ALIYUN20_KEY_SECRET, which are empty unless given at configure
// time. The program links the configured values; the tests link test values.
#pragma once

#include <QString>

namespace BuildDefaults {

QString XfyunAppId();
QString AliyunKeyId();
QString AliyunKeySecret();
QString Aliyun20KeyId();
QString Aliyun20KeySecret();

// Makes the values above the recognizers' defaults (MXunFei::DefaultAppId,
// modAliyunASR's default key pairs). The program does this at its start.
void Install();

}  // namespace BuildDefaults
