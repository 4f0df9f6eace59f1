# The upgrade entity is driven against the simulator's device model in process.
target_link_libraries(unit_upgrade PRIVATE vellicore_sim_core)
