# Installs the built project into a scratch prefix, checks what it installed, then configures,
# builds and runs the consumer projects against it: one of orvel::runtime alone with simdjson
# hidden, and one of every component with the guide's tour.
file(REMOVE_RECURSE ${WORK_DIR})
macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}")
  endif()
endmacro()
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Public headers only, and the guides.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
foreach(header IN LISTS headers)
  file(STRINGS ${prefix}/include/${header} internal LIMIT_INPUT 1024 REGEX "^///.*Internal to ")
  if(header MATCHES "(^|/)detail/" OR internal OR NOT header MATCHES "\\.hpp$")
    message(FATAL_ERROR "installed a header that is not public: ${header}")
  endif()
endforeach()
foreach(header orvel_runtime/error.hpp orvel_runtime/blocked_data/f143_array.hpp
               orvel_support/braced_list.hpp orvel_io/json.hpp orvel_views/trace.hpp)
  if(NOT EXISTS ${prefix}/include/${header})
    message(FATAL_ERROR "did not install ${header}")
  endif()
endforeach()
set(guide ${prefix}/share/doc/orvel/api-reference.md)
foreach(doc ${guide} ${prefix}/share/doc/orvel/json-format.md
            ${prefix}/share/doc/orvel/f143-format.md)
  if(NOT EXISTS ${doc})
    message(FATAL_ERROR "did not install ${doc}")
  endif()
endforeach()

set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" -DCMAKE_BUILD_TYPE=${BUILD_TYPE})

# orvel::runtime alone, where simdjson cannot be found.
run(${configure} -B ${WORK_DIR}/runtime -DCONSUMER=runtime -DCMAKE_DISABLE_FIND_PACKAGE_simdjson=ON)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/runtime)
run(${WORK_DIR}/runtime/consumer)

# Asking for io there fails, and says why.
execute_process(COMMAND ${configure} -B ${WORK_DIR}/no-simdjson -DCONSUMER=all
                        -DTOUR_GUIDE=${guide} -DCMAKE_DISABLE_FIND_PACKAGE_simdjson=ON
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT "${out}${err}" MATCHES "orvel component io needs simdjson")
  message(FATAL_ERROR "COMPONENTS io configured without simdjson (${status}):\n${out}${err}")
endif()

# Every component, and the tour as the installed guide shows it.
run(${configure} -B ${WORK_DIR}/all -DCONSUMER=all -DTOUR_GUIDE=${guide})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/all)
run(${WORK_DIR}/all/consumer)
file(MAKE_DIRECTORY ${WORK_DIR}/tour)
execute_process(COMMAND ${WORK_DIR}/all/tour WORKING_DIRECTORY ${WORK_DIR}/tour
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES
   "^16 tiles, [1-9][0-9]* allocations moved, [1-9][0-9]* samples; 4096 weights in 4224 bytes, scale -6\n$")
  message(FATAL_ERROR "the tour failed (${status}):\n${out}${err}")
endif()
foreach(file graph.json board.svg trace.json)
  file(SIZE ${WORK_DIR}/tour/${file} size)
  if(size EQUAL 0)
    message(FATAL_ERROR "the tour wrote an empty ${file}")
  endif()
endforeach()
message(STATUS "tour: ${out}")
