# Mends the sample font and shows the first bytes of it before and after.
# Run by the demo target with CHARWELD (the binary) and SAMPLE (the sample font) set.
file(COPY_FILE "${SAMPLE}" sample.fnt)
execute_process(COMMAND "${CHARWELD}" sample.fnt mended.fnt RESULT_VARIABLE status)
# charweld ends every run with status 255, after a successful mend too.
if(NOT status EQUAL 255)
  message(FATAL_ERROR "charweld ended with status ${status}")
endif()
message("\nsample.fnt, bytes 0 to 239 (the 220-byte prologue and the first glyphs):")
execute_process(COMMAND od -A d -t x1z -N 240 sample.fnt)
message("\nmended.fnt, bytes 0 to 159 (80 kept, 10 inserted, 38 kept, then the glyphs):")
execute_process(COMMAND od -A d -t x1z -N 160 mended.fnt)
file(SIZE sample.fnt before)
file(SIZE mended.fnt after)
message("\nsample.fnt: ${before} bytes, mended.fnt: ${after} bytes")
