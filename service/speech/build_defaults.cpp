// Compiled once per set of values (see service/speech/CMakeLists.txt): the
// values arrive as the definitions below.
#include "service/speech/build_defaults.h"

#include "service/speech/modaliyunasr.h"
#include "service/speech/mxunfei.h"

namespace BuildDefaults {

QString XfyunAppId() { return QStringLiteral(VOSTREL_XFYUN_APP_ID); }
QString AliyunKeyId() { return QStringLiteral(VOSTREL_ALIYUN_KEY_ID); }
QString AliyunKeySecret() { return QStringLiteral(VOSTREL_ALIYUN_KEY_SECRET); }
QString Aliyun20KeyId() { return QStringLiteral(VOSTREL_ALIYUN20_KEY_ID); }
QString Aliyun20KeySecret() { return QStringLiteral(VOSTREL_ALIYUN20_KEY_SECRET); }

void Install() {
    MXunFei::SetDefaultAppId(XfyunAppId());
    modAliyunASR::SetDefaultKeyPair(AliyunKeyId(), AliyunKeySecret());
    modAliyunASR::SetDefaultKeyPair20(Aliyun20KeyId(), Aliyun20KeySecret());
}

}  // namespace BuildDefaults
