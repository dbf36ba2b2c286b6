# Read by cpack as it starts (CPACK_PROJECT_CONFIG_FILE). Every time stamp in a
# package is SOURCE_DATE_EPOCH, the last commit's time unless it is set, so
# that one commit gives the same package whenever and wherever it is built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND "${CPACK_KELVARO_GIT}" -C "${CPACK_KELVARO_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed OR NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "cpack: no commit in ${CPACK_KELVARO_SOURCE_DIR} to take the package's time "
                            "stamps from: set SOURCE_DATE_EPOCH")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
