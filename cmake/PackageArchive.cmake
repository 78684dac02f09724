# Run by cpack on each package it has made. Two fields of the control file cpack cannot give as
# Debian does: Installed-Size, which dpkg-gencontrol counts over the package's tree (each file's
# size in KiB rounded up, 1 for each directory, the tree's own and DEBIAN's included, before the
# control file and md5sums are written), and Static-Built-Using, what offswitch holds of
# libsodium. So the package is unpacked, its control file mended, and packed again by dpkg-deb,
# which also gives the archive's members and their owners the modes and names dpkg gives them,
# whatever the builder's umask and user, so that two builds of one source and key are identical.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    set(tree "${package}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    set(size 1)
    file(GLOB_RECURSE paths LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}/*")
    foreach(path IN LISTS paths)
        if(path MATCHES "^DEBIAN/(control|md5sums)$")
            continue()
        elseif(IS_DIRECTORY "${tree}/${path}" AND NOT IS_SYMLINK "${tree}/${path}")
            math(EXPR size "${size} + 1")
        elseif(IS_SYMLINK "${tree}/${path}")
            file(READ_SYMLINK "${tree}/${path}" target)
            string(LENGTH "${target}" bytes)
            math(EXPR size "${size} + (${bytes} + 1023) / 1024")
        else()
            file(SIZE "${tree}/${path}" bytes)
            math(EXPR size "${size} + (${bytes} + 1023) / 1024")
        endif()
    endforeach()
    file(READ "${tree}/DEBIAN/control" control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${size}\n"
           control "${control}")
    if(CPACK_VELKARAN_STATIC_BUILT_USING)
        string(REGEX REPLACE "(\nDepends: [^\n]*)"
               "\\1\nStatic-Built-Using: ${CPACK_VELKARAN_STATIC_BUILT_USING}"
               control "${control}")
    endif()
    string(REGEX REPLACE "\n+$" "\n" control "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    file(GLOB control_files "${tree}/DEBIAN/*")
    foreach(path IN LISTS control_files)
        if(path MATCHES "/(preinst|postinst|prerm|postrm|config)$")
            file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                             GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        else()
            file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        endif()
    endforeach()
    file(CHMOD "${tree}/DEBIAN" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                            GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    # Every timestamp is the release's again, the top's and the mended control file's too.
    execute_process(COMMAND find "${tree}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${package}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
endforeach()
