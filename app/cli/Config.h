// The configuration files: settings that would otherwise be typed on every run. The system
// file is read first, then the user's; the command line wins over both.
#pragma once

#include <string>
#include <vector>

#include "Parameters.h"
#include "UpdaterDisplayInterface.h"

// Where the system's settings live: SYSCONFDIR/vellicore, unless main set another directory
// (the Debian package's program always uses /etc/vellicore).
const std::string& Config_SystemDirectory();
void Config_SetSystemDirectory(const std::string& directory, const std::string& trustedKeysDir);
// The built-in directory of trusted keys, inside the system directory.
const std::string& Config_TrustedKeysDir();

struct ConfigFile {
    const char* scope; // "system" or "user"
    std::string path;
};

// The system file, then the user's: $XDG_CONFIG_HOME/vellicore/updater.conf, or
// HOME/.config/vellicore/updater.conf when XDG_CONFIG_HOME is unset or not absolute.
std::vector<ConfigFile> Config_Files();

// One "key = value" line of a file.
struct ConfigSetting {
    std::string key;
    std::string value;
    std::string origin; // "FILE:LINE"
};

// Reads the "key = value" lines of path ('#' starts a comment line, blank lines are
// skipped). A missing file has no settings. An unknown key, a line without "=", a key
// without value, a repeated key, a directory or an unreadable file in the file's place are
// each shown as an error naming the file (and the line); returns false after any of them,
// with the well-formed lines in *settings all the same.
bool Config_Read(UpdaterDisplayInterface& display, const std::string& path,
                 std::vector<ConfigSetting>* settings);

// Reads the files in order and applies each setting through its option's handler, unless
// the option was given on the command line; a later file wins over an earlier one. A value
// the option refuses is an error naming its file and line. Records where each value in
// force came from in params->origins. Returns 0, or 1 after any error.
int Config_Apply(UpdaterDisplayInterface& display, const std::vector<ConfigFile>& files,
                 Parameters* params);

// The value in force for a configuration key, as --show-config prints it.
std::string Config_Value(const Parameters& params, const std::string& key);
