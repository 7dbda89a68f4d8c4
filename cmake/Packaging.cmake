# The two Debian packages of `make package`:
#   harlune        the agent, a systemd user unit, bash/zsh/fish completions
#                  and its manual page;
#   harlune-relay  the relay, a confined systemd system unit, its
#                  configuration (a conffile) and its manual page.
# The manual pages come from the programs' own --help and --version
# (help2man) and the completions from the programs' flag tables, both made
# at build time by the target harlune_package_files, so neither can drift
# from the programs. That target runs what it builds, hence native builds
# only; it is not part of `all`, so everyday builds do not pay for it.
#
# Install rules give paths below the root of the target system (usr/bin,
# etc/...): the packages are installed at "/", which CPack is told below.

set(HARLUNE_PACKAGE_MAINTAINER "harlune maintainers <maintainers@users.noreply.c-seed-c88aa00f.example>"
  CACHE STRING "Maintainer field of the Debian packages")

set(_pkg ${CMAKE_BINARY_DIR}/package)
set(_packaging ${PROJECT_SOURCE_DIR}/packaging)

# Writes the completion scripts of the shells; not installed.
add_executable(harlune-completions EXCLUDE_FROM_ALL src/completion/app/main.cpp)
target_link_libraries(harlune-completions PRIVATE harlune_cli harlune_relay)
harlune_use_pch(harlune-completions)

set(_generated)
foreach(program harlune harlune-relay)
  add_custom_command(
    OUTPUT ${_pkg}/bash/${program} ${_pkg}/zsh/_${program} ${_pkg}/fish/${program}.fish
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg}/bash ${_pkg}/zsh ${_pkg}/fish
    COMMAND harlune-completions bash ${program} ${_pkg}/bash/${program}
    COMMAND harlune-completions zsh ${program} ${_pkg}/zsh/_${program}
    COMMAND harlune-completions fish ${program} ${_pkg}/fish/${program}.fish
    DEPENDS harlune-completions
    COMMENT "Writing the shell completions of ${program}"
    VERBATIM)
  list(APPEND _generated ${_pkg}/bash/${program} ${_pkg}/zsh/_${program} ${_pkg}/fish/${program}.fish)
endforeach()

# harlune_man_page(program "summary"): <package dir>/<program>.1.gz.
function(harlune_man_page program summary)
  add_custom_command(
    OUTPUT ${_pkg}/${program}.1.gz
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/man-page $<TARGET_FILE:${program}> "${summary}" ${_pkg}/${program}.1.gz
      ${_packaging}/${program}.h2m
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/scripts/man-page ${_packaging}/${program}.h2m
    COMMENT "Writing the manual page of ${program}"
    VERBATIM)
endfunction()
harlune_man_page(harlune "share local AI models through a public URL")
harlune_man_page(harlune-relay "self-hosted tunnel server for harlune agents")
list(APPEND _generated ${_pkg}/harlune.1.gz ${_pkg}/harlune-relay.1.gz)

# Debian wants a changelog in each package's documentation; this one says
# which sources the package was built from. SOURCE_DATE_EPOCH pins its date.
string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(HARLUNE_DEBIAN_RELEASE 1)
foreach(package harlune harlune-relay)
  file(WRITE ${_pkg}/${package}.changelog.Debian
    "${package} (${PROJECT_VERSION}-${HARLUNE_DEBIAN_RELEASE}) unstable; urgency=medium\n\n"
    "  * Built from the harlune ${PROJECT_VERSION} sources.\n\n"
    " -- ${HARLUNE_PACKAGE_MAINTAINER}  ${_changelog_date}\n")
  add_custom_command(
    OUTPUT ${_pkg}/${package}.changelog.Debian.gz
    COMMAND sh -c "gzip -9n <'${_pkg}/${package}.changelog.Debian' >'${_pkg}/${package}.changelog.Debian.gz'"
    DEPENDS ${_pkg}/${package}.changelog.Debian
    VERBATIM)
  list(APPEND _generated ${_pkg}/${package}.changelog.Debian.gz)
endforeach()

add_custom_target(harlune_package_files DEPENDS ${_generated})

# The agent.
install(TARGETS harlune RUNTIME DESTINATION usr/bin COMPONENT agent)
install(FILES ${_packaging}/harlune.service DESTINATION usr/lib/systemd/user COMPONENT agent)
install(FILES ${_pkg}/bash/harlune DESTINATION usr/share/bash-completion/completions COMPONENT agent)
install(FILES ${_pkg}/zsh/_harlune DESTINATION usr/share/zsh/vendor-completions COMPONENT agent)
install(FILES ${_pkg}/fish/harlune.fish DESTINATION usr/share/fish/vendor_completions.d COMPONENT agent)
install(FILES ${_pkg}/harlune.1.gz DESTINATION usr/share/man/man1 COMPONENT agent)
install(FILES ${_packaging}/copyright DESTINATION usr/share/doc/harlune COMPONENT agent)
install(FILES ${_pkg}/harlune.changelog.Debian.gz DESTINATION usr/share/doc/harlune
  RENAME changelog.Debian.gz COMPONENT agent)

# The relay.
install(TARGETS harlune-relay RUNTIME DESTINATION usr/bin COMPONENT relay)
install(FILES ${_packaging}/harlune-relay.service DESTINATION usr/lib/systemd/system COMPONENT relay)
install(FILES ${_packaging}/relay-config.json DESTINATION etc/harlune-relay RENAME config.json COMPONENT relay)
install(FILES ${_pkg}/bash/harlune-relay DESTINATION usr/share/bash-completion/completions COMPONENT relay)
install(FILES ${_pkg}/zsh/_harlune-relay DESTINATION usr/share/zsh/vendor-completions COMPONENT relay)
install(FILES ${_pkg}/fish/harlune-relay.fish DESTINATION usr/share/fish/vendor_completions.d COMPONENT relay)
install(FILES ${_pkg}/harlune-relay.1.gz DESTINATION usr/share/man/man1 COMPONENT relay)
install(FILES ${_packaging}/copyright DESTINATION usr/share/doc/harlune-relay COMPONENT relay)
install(FILES ${_pkg}/harlune-relay.changelog.Debian.gz DESTINATION usr/share/doc/harlune-relay
  RENAME changelog.Debian.gz COMPONENT relay)
# dpkg keeps an administrator's edits of a conffile across upgrades.
file(WRITE ${_pkg}/relay-control/conffiles "/etc/harlune-relay/config.json\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME harlune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${HARLUNE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
# Installed programs lose their symbols (the build keeps line tables for
# backtraces); directories get the usual 0755 whatever the umask.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent relay)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HARLUNE_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the shared libraries the programs link (libc, libstdc++,
# libssl); Boost is linked statically.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME harlune)
set(CPACK_DEBIAN_AGENT_DESCRIPTION "share local AI models through a public URL
harlune finds the large-language-model servers running on this machine
(Ollama, LM Studio, vLLM, llama.cpp and any server speaking the OpenAI,
Anthropic, Gemini or Ollama API) and makes them reachable through a public
URL, over an outgoing WebSocket tunnel to a tunnel server. Only the model
API routes of an allow-list are forwarded.

The package includes a systemd user unit (systemctl --user enable --now
harlune) and shell completions for bash, zsh and fish.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME harlune-relay)
set(CPACK_DEBIAN_RELAY_DESCRIPTION "self-hosted tunnel server for harlune agents
harlune-relay accepts the tunnel connections of harlune agents and serves
the public URLs through which callers reach the agents' model servers:
workspaces with agent tokens, API keys and endpoints, anonymous sessions,
and limits on connections, streams and request sizes.

The package includes a confined systemd system unit running under a
dynamic user, listening on 127.0.0.1:8787 until configured otherwise in
/etc/harlune-relay/config.json.")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA ${_pkg}/relay-control/conffiles)

include(CPack)
