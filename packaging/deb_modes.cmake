# Run by cpack once it has written the packages (CPACK_POST_BUILD_SCRIPTS).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
        execute_process(COMMAND "${CPACK_KELVARO_PYTHON}" "${CPACK_KELVARO_SOURCE_DIR}/packaging/deb_modes.py"
                                "${package}" RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "cpack: could not fix the modes of the members of ${package}")
        endif()
    endif()
endforeach()
