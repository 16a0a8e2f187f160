# cmake -DIN=<file> -DOUT=<source> -P embed.cmake
# Writes a C++ source whose object holds the file's bytes between the
# symbols vostrel_tracer_begin and vostrel_tracer_end.
file(SHA256 ${IN} hash)
file(WRITE ${OUT} "// Generated from ${IN}, sha256 ${hash}.
asm(\".section .rodata.vostrel_tracer,\\\"a\\\"\\n\"
    \".balign 16\\n\"
    \".globl vostrel_tracer_begin\\n\"
    \".hidden vostrel_tracer_begin\\n\"
    \"vostrel_tracer_begin:\\n\"
    \".incbin \\\"${IN}\\\"\\n\"
    \".globl vostrel_tracer_end\\n\"
    \".hidden vostrel_tracer_end\\n\"
    \"vostrel_tracer_end:\\n\"
    \".previous\\n\");
")
