# The libraries of the field that zef links, found with pkg-config (or, for
# the two Debian ships without a .pc file, by header and library). A missing
# one stops the configuration with the Debian package to install.
find_package(PkgConfig)
if(NOT PKG_CONFIG_FOUND)
    message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config "
                        "(or run scripts/install-deps.sh)")
endif()

add_library(zef_deps INTERFACE)
add_library(zef::deps ALIAS zef_deps)

function(zef_pkg module package)
    pkg_check_modules(ZEF_PC_${module} QUIET IMPORTED_TARGET ${module})
    if(NOT ZEF_PC_${module}_FOUND)
        message(FATAL_ERROR "library '${module}' not found: install the Debian package "
                            "${package} (or run scripts/install-deps.sh)")
    endif()
    target_link_libraries(zef_deps INTERFACE PkgConfig::ZEF_PC_${module})
endfunction()

function(zef_lib name header package)
    find_path(ZEF_${name}_INCLUDE ${header})
    find_library(ZEF_${name}_LIBRARY ${name})
    if(NOT ZEF_${name}_INCLUDE OR NOT ZEF_${name}_LIBRARY)
        message(FATAL_ERROR "library '${name}' not found: install the Debian package "
                            "${package} (or run scripts/install-deps.sh)")
    endif()
    target_include_directories(zef_deps INTERFACE ${ZEF_${name}_INCLUDE})
    target_link_libraries(zef_deps INTERFACE ${ZEF_${name}_LIBRARY})
endfunction()

zef_pkg(flac libflac-dev)
zef_pkg(mad libmad0-dev)
zef_pkg(twolame libtwolame-dev)
zef_pkg(id3tag libid3tag0-dev)
zef_pkg(ogg libogg-dev)
zef_pkg(vorbis libvorbis-dev)
zef_pkg(vorbisenc libvorbis-dev)
zef_pkg(vorbisfile libvorbis-dev)
zef_pkg(libpng libpng-dev)
zef_pkg(zlib zlib1g-dev)
zef_pkg(wavpack libwavpack-dev)
zef_pkg(spandsp libspandsp-dev)
zef_lib(mp3lame lame/lame.h libmp3lame-dev)
zef_lib(gsm gsm/gsm.h libgsm1-dev)
