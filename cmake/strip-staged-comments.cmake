# CPack runs this after staging and before packing: the staged programs lose the compilers' notes
# (.comment, .note), which stripping keeps and which nothing at run time reads.
file(GLOB_RECURSE k_staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/libexec/*")
foreach(k_file IN LISTS k_staged)
  if(IS_SYMLINK "${k_file}")
    continue()
  endif()
  file(READ "${k_file}" k_magic LIMIT 4 HEX)
  if(NOT k_magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND "${CPACK_VELTRIN_OBJCOPY}" --remove-section=.comment --remove-section=.note "${k_file}"
                  RESULT_VARIABLE k_result)
  if(NOT k_result EQUAL 0)
    message(FATAL_ERROR "removing the compiler notes of ${k_file} failed")
  endif()
endforeach()
