// Helper of the control-port test: uses the box once and says which port it
// opened (0: none).
#include <cstdio>

#include "platform/voicebox/driver.h"
#include "platform/voicebox/qnviccub.h"

int main() {
    QNV_OpenDevice(0, 0, "");
    std::printf("port %d\n", VoiceBoxSimDriver()->ControlPort());
    VoiceBoxSimDriver()->CloseControlPort();
    return 0;
}
