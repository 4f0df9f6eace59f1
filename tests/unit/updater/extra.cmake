# The download tests talk to an in-process cpp-httplib server (Debian libcpp-httplib-dev).
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(unit_updater PRIVATE PkgConfig::CPP_HTTPLIB)
