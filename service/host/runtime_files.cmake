# The service's byte resources: files embedded into a program and registered
# at its start under type "CUSTOM" and the resource name
# (MMain::LoadResource). The program folder also gets the "ffmpeg" link.

# vostrel_embed_resource(<program> <resource name> <target that builds the file>)
# The target's file is copied into the build tree whenever it is rebuilt, and
# the program is rebuilt with the new bytes.
function(vostrel_embed_resource program name source)
  string(MAKE_C_IDENTIFIER "${program}_${name}" id)
  set(copy ${CMAKE_BINARY_DIR}/resources/${id}.bin)
  set(src ${CMAKE_BINARY_DIR}/resources/${id}.cpp)
  add_custom_command(OUTPUT ${copy}
                     COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${source}> ${copy}
                     DEPENDS ${source} VERBATIM)
  add_custom_target(resource_${id} DEPENDS ${copy})
  add_dependencies(${program} resource_${id})
  file(GENERATE OUTPUT ${src} CONTENT "// Generated: the resource ${name}.
#include <QByteArray>
#include \"service/host/runtime_files.h\"
__asm__(\".section .rodata\\n.balign 16\\n.global vostrel_res_${id}_begin\\nvostrel_res_${id}_begin:\\n\"
        \".incbin \\\"${copy}\\\"\\n.global vostrel_res_${id}_end\\nvostrel_res_${id}_end:\\n.previous\\n\");
extern \"C\" const char vostrel_res_${id}_begin[];
extern \"C\" const char vostrel_res_${id}_end[];
namespace {
const bool registered = (MMain::RegisterResource(QStringLiteral(\"CUSTOM\"), QStringLiteral(\"${name}\"),
    QByteArray::fromRawData(vostrel_res_${id}_begin, static_cast<qsizetype>(vostrel_res_${id}_end - vostrel_res_${id}_begin))), true);
}
")
  target_sources(${program} PRIVATE ${src})
  set_source_files_properties(${src} TARGET_DIRECTORY ${program}
                              PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${copy} SKIP_AUTOMOC ON)
endfunction()

# Runs once every folder has been read, when the SIP library's target exists.
function(vostrel_embed_runtime_files)
  if(TARGET pjsip_vr AND TARGET vostrel)
    vostrel_embed_resource(vostrel LIBPJSIP_VR.SO pjsip_vr)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vostrel_embed_runtime_files)

# The converter: Debian's ffmpeg, linked into the program folder.
if(EXISTS /usr/bin/ffmpeg AND NOT EXISTS ${VOSTREL_BIN_DIR}/ffmpeg)
  file(MAKE_DIRECTORY ${VOSTREL_BIN_DIR})
  file(CREATE_LINK /usr/bin/ffmpeg ${VOSTREL_BIN_DIR}/ffmpeg SYMBOLIC)
endif()
