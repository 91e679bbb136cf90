# Install layout of a macOS guest, relative to the prefix so that
# `cmake --install BUILD --prefix STAGING` lays out the package root (packaging/macos/build-pkg.sh):
#   Applications/kivo-vm-tools/   the agent, resize_partition.sh (its default KIVO_VM_TOOLS_DIR), uninstall.sh
#   Library/LaunchDaemons/        com.kivo.vm-tools.daemon.plist (daemon mode, root)
#   Library/LaunchAgents/         com.kivo.vm-tools.agent.plist (agent mode, each desktop session)
#   etc/newsyslog.d/              com.kivo.vm-tools.conf (rotation of the launchd logs)
set(kivoPackaging ${CMAKE_SOURCE_DIR}/packaging/macos)
set(kivoToolsDir Applications/kivo-vm-tools)

install(TARGETS kivo-vm-tools RUNTIME DESTINATION ${kivoToolsDir})
install(PROGRAMS ${kivoPackaging}/resize_partition.sh ${kivoPackaging}/uninstall.sh
        DESTINATION ${kivoToolsDir})
install(FILES ${kivoPackaging}/launchd/com.kivo.vm-tools.daemon.plist
        DESTINATION Library/LaunchDaemons)
install(FILES ${kivoPackaging}/launchd/com.kivo.vm-tools.agent.plist
        DESTINATION Library/LaunchAgents)
install(FILES ${kivoPackaging}/newsyslog.d/com.kivo.vm-tools.conf DESTINATION etc/newsyslog.d)
