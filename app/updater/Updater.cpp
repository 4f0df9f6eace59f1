#include "Updater.h"

Updater::Updater(const std::string& serverUrl, const std::string& updaterDirectory,
                 UpdaterDisplayInterface& display)
    : serverUrl(serverUrl), updaterDirectory(updaterDirectory), display(display) {}
