// Fuzz target of the cloud library's result record: any bytes must decode
// without a crash or a sanitizer report, into texts no longer than their
// fields allow and without NULs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "service/speech/asr_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> record(data, data + size);
    modAliyunASR::AsrEvent e = modAliyunASR::DecodeAsrEvent(record);
    if (e.text.size() > 2048 || e.id.size() > 256 || e.text.contains(QChar(0)) || e.id.contains(QChar(0))) {
        std::fprintf(stderr, "fuzz_asr_event: field out of bounds\n");
        std::abort();
    }
    return 0;
}
