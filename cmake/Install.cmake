# Install layout of a macOS guest, relative to the prefix so that
# `cmake --install BUILD --prefix STAGING` lays out the package root (packaging/macos/build-pkg.sh):
#   Applications/kivo-vm-tools/   the agent; resize_partition.sh (its default KIVO_VM_TOOLS_DIR);
#                                 uninstall.sh; prepare_logs.sh and restart_daemon.sh, which the
#                                 installer and the launchd jobs run; com.kivo.vm-tools.restart.plist,
#                                 the deferred restart that restart_daemon.sh loads when needed
#   Library/LaunchDaemons/        com.kivo.vm-tools.daemon.plist (daemon mode, root) and
#                                 com.kivo.vm-tools.logs.plist (keeps the log files in place)
#   Library/LaunchAgents/         com.kivo.vm-tools.agent.plist (agent mode, each desktop session)
#   private/etc/newsyslog.d/      com.kivo.vm-tools.conf (rotation of the launchd logs); /etc is a
#                                 link to private/etc, and a payload must not put a folder in its way
#   usr/local/share/man/man8/     kivo-vm-tools.8, where man finds it (/usr/share/man is the
#                                 sealed system volume's)
set(kivoPackaging ${CMAKE_SOURCE_DIR}/packaging/macos)
set(kivoToolsDir Applications/kivo-vm-tools)

install(TARGETS kivo-vm-tools RUNTIME DESTINATION ${kivoToolsDir})
install(PROGRAMS ${kivoPackaging}/resize_partition.sh ${kivoPackaging}/uninstall.sh
                 ${kivoPackaging}/prepare_logs.sh ${kivoPackaging}/restart_daemon.sh
        DESTINATION ${kivoToolsDir})
install(FILES ${kivoPackaging}/launchd/com.kivo.vm-tools.restart.plist DESTINATION ${kivoToolsDir})
install(FILES ${kivoPackaging}/launchd/com.kivo.vm-tools.daemon.plist
              ${kivoPackaging}/launchd/com.kivo.vm-tools.logs.plist
        DESTINATION Library/LaunchDaemons)
install(FILES ${kivoPackaging}/launchd/com.kivo.vm-tools.agent.plist
        DESTINATION Library/LaunchAgents)
install(FILES ${kivoPackaging}/newsyslog.d/com.kivo.vm-tools.conf
        DESTINATION private/etc/newsyslog.d)
install(FILES ${kivoPackaging}/man/kivo-vm-tools.8 DESTINATION usr/local/share/man/man8)
