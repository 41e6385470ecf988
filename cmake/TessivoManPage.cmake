# Runs as `cmake -P`: renders one man page from its scdoc source and compresses it as Debian
# wants man pages (gzip -9, no name or time stamp in it).
#   -DSCDOC=<scdoc> -DGZIP=<gzip> -DSOURCE=<page.scd> -DOUTPUT=<page.gz> -DVERSION=<version>
# The source names the version as @VERSION@.
cmake_minimum_required(VERSION 3.25)
file(READ ${SOURCE} text)
string(CONFIGURE "${text}" text @ONLY)
get_filename_component(out_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
file(WRITE ${OUTPUT}.scd "${text}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT}.new
  ERROR_VARIABLE error RESULT_VARIABLE rc)
file(REMOVE ${OUTPUT}.scd)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${error}")
endif()
execute_process(COMMAND ${GZIP} -9nc ${OUTPUT}.new OUTPUT_FILE ${OUTPUT}.new.gz
  ERROR_VARIABLE error RESULT_VARIABLE rc)
file(REMOVE ${OUTPUT}.new)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.new.gz)
  message(FATAL_ERROR "gzip failed on ${SOURCE}: ${error}")
endif()
file(RENAME ${OUTPUT}.new.gz ${OUTPUT})
