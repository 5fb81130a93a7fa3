# Compiles SOURCE with -Wall -Wextra alone and checks that each line marked "// warns" draws an
# ignored-result warning, and nothing else does.
file(STRINGS ${SOURCE} marked REGEX "// warns$")
list(LENGTH marked expected)
execute_process(
  COMMAND ${CXX_COMPILER} -std=c++23 -fsyntax-only -Wall -Wextra -I${INCLUDE_DIR} ${SOURCE}
  RESULT_VARIABLE status ERROR_VARIABLE diagnostics OUTPUT_VARIABLE diagnostics_out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the check does not compile:\n${diagnostics}")
endif()
string(REGEX MATCHALL "warning: [^\n]*\\[-Wunused-result\\]" warnings "${diagnostics}")
list(LENGTH warnings found)
string(REGEX MATCHALL "warning: " all_warnings "${diagnostics}")
list(LENGTH all_warnings total)
if(NOT found EQUAL expected OR NOT total EQUAL expected)
  message(FATAL_ERROR
          "expected ${expected} ignored-result warnings and no other, found ${found} of ${total}:\n"
          "${diagnostics}")
endif()
message(STATUS "${found} ignored results, ${found} warnings")
