/*
 * Wraps the bytes between two linked-in symbols in a QByteArray, taking their distance as its
 * length.
 */
#include "platform/tracer/tracer_resource.h"

extern "C" const char vostrel_tracer_begin[];
extern "C" const char vostrel_tracer_end[];

namespace plat::tracer {

QByteArray ProgramResource() {
    return QByteArray::fromRawData(vostrel_tracer_begin, static_cast<qsizetype>(vostrel_tracer_end - vostrel_tracer_begin));
}

}  // namespace plat::tracer
