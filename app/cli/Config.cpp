// The configuration files: reading the system and user files and applying their settings.
#include "Config.h"
#include "path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sys/stat.h>

#include "tDirectory.h"

namespace {

// Reads settings from "key = value" files and puts them into a Parameters without overriding the
// command line. Config_Files gives the paths, Config_Read checks the form of each line and
// collects the settings, and Config_Apply has Parameters_HandleOption judge and store the values;
// g_rgOptions links a key to its option row throughout. The two directories are process-wide and
// changed without a lock, so Config_SetSystemDirectory has to run before Config_Files builds its
// paths.
std::string& systemDirectory() {
    static std::string directory = VC_SYSCONFDIR "/vellicore";
    return directory;
}

std::string& trustedKeysDirectory() {
    static std::string directory = VC_TRUSTED_KEYS_DIR;
    return directory;
}

// A display that keeps the lines an option handler shows, so that they can be shown again
// with the file and line in front.
class KeptLines : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { lines.push_back(text); }
    void error_message(const char* text) override { lines.push_back(text); }

    std::vector<std::string> lines;
};

std::string trimmed(const std::string& text) {
    // Including \r lets files with CRLF line ends read the same, as getline removes only the \n.
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Row of g_rgOptions whose configuration key is key, or -1.
int rowOfKey(const std::string& key) {
    // A negative nId ends the table. Rows with a null configKey can't be set from a file, and the
    // null test must come before the comparison.
    for (int i = 0; g_rgOptions[i].nId >= 0; ++i) {
        if (g_rgOptions[i].configKey != nullptr && key == g_rgOptions[i].configKey)
            return i;
    }
    return -1;
}

std::string knownKeys() {
    std::string keys;
    for (int i = 0; g_rgOptions[i].nId >= 0; ++i) {
        if (g_rgOptions[i].configKey != nullptr)
            keys += (keys.empty() ? "" : ", ") + std::string(g_rgOptions[i].configKey);
    }
    return keys;
}

std::string homeDirectory() {
    char home[2048] = "";
    if (tDirectory_GetHomeDirectory(home, sizeof home) != tErrNone)
        return "";
    return home;
}

} // namespace

const std::string& Config_SystemDirectory() {
    return systemDirectory();
}

// The keys directory isn't derived from the first argument, so a caller that changes one has to
// pass the matching other.
void Config_SetSystemDirectory(const std::string& directory, const std::string& trustedKeysDir) {
    systemDirectory() = directory;
    trustedKeysDirectory() = trustedKeysDir;
}

const std::string& Config_TrustedKeysDir() {
    return trustedKeysDirectory();
}

std::vector<ConfigFile> Config_Files() {
    std::string user;
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        user = xdg;
    else
        user = BuildPath(homeDirectory().c_str(), ".config", nullptr);
    return {{"system", systemDirectory() + "/updater.conf"},
            {"user", user + "/vellicore/updater.conf"}};
}

bool Config_Read(UpdaterDisplayInterface& display, const std::string& path,
                 std::vector<ConfigSetting>* settings) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent of the path isn't a directory, so the file can't exist
        // either.
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        display.message(UpdaterDisplayInterface::Error, "%s: cannot be read: %s", path.c_str(),
                        strerror(errno));
        return false;
    }
    // Checked before opening: on Linux an ifstream can open a directory, and opening a FIFO would
    // wait for a writer.
    if (!S_ISREG(st.st_mode)) {
        display.message(UpdaterDisplayInterface::Error,
                        "%s: not a configuration file (a directory or other special file)",
                        path.c_str());
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        display.message(UpdaterDisplayInterface::Error, "%s: cannot be read: %s", path.c_str(),
                        strerror(errno));
        return false;
    }
    bool ok = true;
    std::map<std::string, int> seen; // key: its line
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Only a # that starts the trimmed line makes a comment: "jobs = 4 # x" has the value "4 #
        // x".
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        // Reports and lets the loop go on, so one run names every malformed line.
        const auto refuse = [&](const std::string& why) {
            display.message(UpdaterDisplayInterface::Error, "%s:%d: %s", path.c_str(), number,
                            why.c_str());
            ok = false;
        };
        // The first = splits, so "store = /a=b" gives the value "/a=b".
        const size_t eq = text.find('=');
        if (eq == std::string::npos) {
            refuse("not a \"key = value\" line: [" + text + "]");
            continue;
        }
        const std::string key = trimmed(text.substr(0, eq));
        const std::string value = trimmed(text.substr(eq + 1));
        if (key.empty()) {
            refuse("no key before \"=\": [" + text + "]");
        } else if (rowOfKey(key) < 0) {
            refuse("unknown key [" + key + "]; one of " + knownKeys());
        } else if (seen.count(key)) {
            refuse("key [" + key + "] repeated (first on line " + std::to_string(seen[key]) + ")");
        } else if (value.empty()) {
            refuse("key [" + key + "] has no value");
        } else {
            seen[key] = number;
            settings->push_back({key, value, path + ":" + std::to_string(number)});
        }
    }
    // The end of the file sets eof and fail but not bad, so this catches real read errors;
    // settings collected before one stay in the vector.
    if (in.bad()) {
        display.message(UpdaterDisplayInterface::Error, "%s: cannot be read: %s", path.c_str(),
                        strerror(errno));
        ok = false;
    }
    return ok;
}

int Config_Apply(UpdaterDisplayInterface& display, const std::vector<ConfigFile>& files,
                 Parameters* params) {
    bool ok = true;
    for (int i = 0; g_rgOptions[i].nId >= 0; ++i) {
        if (g_rgOptions[i].configKey == nullptr)
            continue;
        bool given = false;
        // given holds row numbers of g_rgOptions. Each key gets an origin here, and "command line"
        // is the mark that the loop over the files tests.
        for (int row : params->given)
            given = given || row == i;
        params->origins[g_rgOptions[i].configKey] = given ? "command line" : "built-in";
    }
    // Saved because applying a file's jobs value to params may set it.
    const bool jobsGiven = params->jobsGiven;
    for (const ConfigFile& file : files) {
        std::vector<ConfigSetting> settings;
        // the values of the well-formed lines are checked too, so every bad line is named
        if (!Config_Read(display, file.path, &settings))
            ok = false;
        for (const ConfigSetting& s : settings) {
            const int row = rowOfKey(s.key);
            // every value is checked, even one the command line replaces
            KeptLines shown;
            // Tried on a throwaway object first, so a refused value leaves params as it was, with
            // the earlier file's value or the default in force.
            Parameters scratch;
            if (!Parameters_HandleOption(shown, row, s.key, s.value, &scratch)) {
                for (const std::string& l : shown.lines) {
                    display.message(UpdaterDisplayInterface::Error, "%s: %s", s.origin.c_str(),
                                    l.c_str());
                }
                ok = false;
                continue;
            }
            // A setting from the system file leaves "FILE:LINE" here, which doesn't match, so the
            // user file's value replaces it.
            if (params->origins[s.key] == "command line")
                continue;
            Parameters_HandleOption(shown, row, s.key, s.value, params);
            params->origins[s.key] = s.origin;
        }
    }
    // a value from a file is a default, not a request of this run
    params->jobsGiven = jobsGiven;
    // Settings that passed are in params even when this returns 1.
    return ok ? 0 : 1;
}

// Each key has its own branch, so a key added to g_rgOptions prints as an empty value until it
// gets one here.
std::string Config_Value(const Parameters& params, const std::string& key) {
    if (key == "server-url")
        return params.serverUrl;
    if (key == "store")
        return params.baseDirectory.empty()
                   ? BuildPath(homeDirectory().c_str(), ".tornvale", nullptr)
                   : params.baseDirectory;
    if (key == "trusted-keys-dir")
        return params.trustedKeysDir;
    if (key == "jobs")
        return std::to_string(params.jobs);
    if (key == "progress") {
        const char* name = Parameters_ProgressName(params.progress);
        return name != nullptr ? name : "default (a plain bar on a terminal)";
    }
    return "";
}
