# The libraries of the field that zef links, each a build option (ON by
# default). With an option on and its library missing, configuration stops
# naming the Debian package to install; with it off, the handlers and effects
# that need the library are left out of the build and of the registries.
#
#   zef_dependency(<name> PACKAGE <debian package>
#                  [PKG <pkg-config module>...] [LIB <library> HEADER <header>])
#
# defines the option ZEF_WITH_<NAME> and, when it is on, the target
# zef::dep::<name>, which the library links PRIVATE. Handlers name their
# dependencies in the registry lists (NEEDS <name>).
find_package(PkgConfig)
if(NOT PKG_CONFIG_FOUND)
    message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config "
                        "(or run scripts/install-deps.sh)")
endif()

function(zef_dependency name)
    cmake_parse_arguments(arg "" "PACKAGE;LIB;HEADER" "PKG" ${ARGN})
    string(TOUPPER ${name} upper)
    option(ZEF_WITH_${upper} "Build what needs ${name} (Debian ${arg_PACKAGE})" ON)
    if(NOT ZEF_WITH_${upper})
        return()
    endif()
    add_library(zef_dep_${name} INTERFACE)
    add_library(zef::dep::${name} ALIAS zef_dep_${name})
    foreach(module ${arg_PKG})
        pkg_check_modules(ZEF_PC_${module} QUIET IMPORTED_TARGET ${module})
        if(NOT ZEF_PC_${module}_FOUND)
            message(FATAL_ERROR "library '${module}' not found: install the Debian package "
                                "${arg_PACKAGE} (or run scripts/install-deps.sh), or configure "
                                "with -DZEF_WITH_${upper}=OFF")
        endif()
        target_link_libraries(zef_dep_${name} INTERFACE PkgConfig::ZEF_PC_${module})
    endforeach()
    if(arg_LIB)
        find_path(ZEF_${arg_LIB}_INCLUDE ${arg_HEADER})
        find_library(ZEF_${arg_LIB}_LIBRARY ${arg_LIB})
        if(NOT ZEF_${arg_LIB}_INCLUDE OR NOT ZEF_${arg_LIB}_LIBRARY)
            message(FATAL_ERROR "library '${arg_LIB}' not found: install the Debian package "
                                "${arg_PACKAGE} (or run scripts/install-deps.sh), or configure "
                                "with -DZEF_WITH_${upper}=OFF")
        endif()
        target_include_directories(zef_dep_${name} INTERFACE ${ZEF_${arg_LIB}_INCLUDE})
        target_link_libraries(zef_dep_${name} INTERFACE ${ZEF_${arg_LIB}_LIBRARY})
    endif()
    set_property(GLOBAL APPEND PROPERTY ZEF_DEPENDENCIES ${name})
endfunction()

zef_dependency(flac PKG flac PACKAGE libflac-dev)
zef_dependency(mad PKG mad PACKAGE libmad0-dev)
zef_dependency(mp3lame LIB mp3lame HEADER lame/lame.h PACKAGE libmp3lame-dev)
zef_dependency(twolame PKG twolame PACKAGE libtwolame-dev)
zef_dependency(id3tag PKG id3tag PACKAGE libid3tag0-dev)
zef_dependency(vorbis PKG ogg vorbis vorbisenc vorbisfile PACKAGE libvorbis-dev)
zef_dependency(opus PKG opusfile libopusenc opus PACKAGE "libopusfile-dev libopusenc-dev")
zef_dependency(gsm LIB gsm HEADER gsm/gsm.h PACKAGE libgsm1-dev)
zef_dependency(png PKG libpng zlib PACKAGE "libpng-dev zlib1g-dev")
zef_dependency(wavpack PKG wavpack PACKAGE libwavpack-dev)
zef_dependency(spandsp PKG spandsp PACKAGE libspandsp-dev)
zef_dependency(ebur128 PKG libebur128 PACKAGE libebur128-dev)
zef_dependency(alsa PKG alsa PACKAGE libasound2-dev)
zef_dependency(pulse PKG libpulse-simple libpulse PACKAGE libpulse-dev)
