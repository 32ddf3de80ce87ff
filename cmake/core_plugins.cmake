# The effect plugins shipped with Core: plugins/ at the repository root is copied beside the core
# executable as "plugins", the folder Core scans for built-in plugins at start-up. The copy is made
# again whenever a file below plugins/ changes; adding or removing a file re-runs the configure step.

file(GLOB_RECURSE CORE_SHIPPED_PLUGIN_FILES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/plugins/*")
set(CORE_SHIPPED_PLUGINS_STAMP "${CMAKE_CURRENT_BINARY_DIR}/core_plugins.stamp")

add_custom_command(
  OUTPUT "${CORE_SHIPPED_PLUGINS_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -E remove_directory "$<TARGET_FILE_DIR:core>/plugins"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${PROJECT_SOURCE_DIR}/plugins" "$<TARGET_FILE_DIR:core>/plugins"
  COMMAND "${CMAKE_COMMAND}" -E touch "${CORE_SHIPPED_PLUGINS_STAMP}"
  DEPENDS ${CORE_SHIPPED_PLUGIN_FILES}
  COMMENT "Copying the shipped plugins beside core"
  VERBATIM)
add_custom_target(core_plugins DEPENDS "${CORE_SHIPPED_PLUGINS_STAMP}")
add_dependencies(core core_plugins)
