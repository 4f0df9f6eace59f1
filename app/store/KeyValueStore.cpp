// Named text values in memory and in a "key=value" file, saved atomically.
#include "KeyValueStore.h"

#include "AtomicFile.h"
#include "Log.h"
#include "unix_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Holds named text values in a sorted map and moves them between memory and a text file. Load
// joins the pieces of each line, splits it at the first '=' and stores the trimmed halves; the
// adders turn a value into text and mark the store modified, and Save writes the whole map and
// clears that mark. A failed Load is remembered by file name, and Save consults that before it
// replaces anything. The buffer size below bounds a single read, not the length of a line.
constexpr uint32_t LINE_BUFFER_SIZE = 2048;

// Local time in the 24-character ctime form, without its newline.
std::string _now_text() {
    const time_t now = std::time(nullptr);
    // ctime_r needs at least 26 bytes: 24 characters, the newline and the terminator.
    char buf[32] = {0};
    if (!ctime_r(&now, buf))
        return std::string();
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

bool _is_space(char c) {
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 127 can be.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string _trim(const char* begin, const char* end) {
    // Both loops stop when the range is empty, so all-blank text yields "" and end[-1] is not read
    // before begin.
    while (begin < end && _is_space(*begin))
        ++begin;
    while (end > begin && _is_space(end[-1]))
        --end;
    return std::string(begin, end);
}

} // namespace

KeyValueStore::KeyValueStore(const char* path) {
    // The result is dropped here; LoadFailed() still tells the caller about an unreadable file.
    if (path)
        Load(path);
}

tErr KeyValueStore::Load(const char* path) {
    if (!path)
        return tErrParam;
    // Forgets an earlier failure, so that it does not block saving after this load; the values
    // stay.
    loadError.clear();
    unreadableFile.clear();
    tFile* file = tFile_Open(path, TFILE_MODE_READ);
    if (!file) {
        // Copied at once, since the logging call may change errno.
        const int error = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 path, error);
        // These two codes mean that no file is there; any other, such as EACCES, is treated as a
        // file that must be kept.
        if (error != ENOENT && error != ENOTDIR) {
            // there but unreadable: creating it anew would replace the history
            fileName = path;
            // With both names equal, a later Save() without a path is refused as well.
            unreadableFile = path;
            loadError = std::strerror(error);
            return tErrNotFound;
        }
        // a missing history is created on first use, with its two time entries
        Add(KEY_CREATED_TIME, _now_text());
        // Save also takes over the path as the store's file name. The result stays tErrNotFound
        // whether or not the file could be created.
        Save(path);
        return tErrNotFound;
    }
    fileName = path;
    modified = false;

    char buffer[LINE_BUFFER_SIZE];
    std::string line;
    tErr err = tErrNone;
    for (;;) {
        size_t length = 0;
        // Cleared before each read so that a value found after the loop comes from the last read
        // and not from an older call.
        errno = 0;
        err = tFile_ReadLine(file, buffer, sizeof buffer, &length);
        if (err == tErrOverrun) {
            // longer than the buffer: the rest of the line follows in the next reads
            line.append(buffer, strnlen(buffer, sizeof buffer));
            continue;
        }
        if (err == tErrNone)
            // the reader terminates the text; never trust the length beyond the buffer
            line.append(buffer, strnlen(buffer, sizeof buffer));
        else if (err != tErrEOF || line.empty())
            break; // the end, or a read error
        // else: the end right after a long last line without its newline
        const size_t n = line.size();
        // Shorter text is dropped unparsed. '#' starts a comment in the first column only, so "
        // #x" becomes a key.
        if (n >= 3 && line[0] != '#') {
            const char* begin = line.data();
            const char* end = begin + n;
            // The first '=' splits: "url = a=b" gives the key "url" and the value "a=b". Without
            // one, the whole line is a key with an empty value.
            const char* eq = static_cast<const char*>(std::memchr(begin, '=', n));
            if (eq)
                values[_trim(begin, eq)] = _trim(eq + 1, end);
            else
                values[_trim(begin, end)] = std::string();
        }
        line.clear();
        // The end of the file can arrive together with a pending long line, which has just been
        // stored.
        if (err == tErrEOF)
            break;
    }
    if (err != tErrEOF) {
        // EIO stands in when the reader failed without setting errno, so LoadError() is not left
        // with a success text.
        const int error = errno != 0 ? errno : EIO;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot read attributes file: '%s' (%d)\n",
                 path, error);
        unreadableFile = path;
        loadError = std::strerror(error);
        tFile_Close(&file);
        return tErrIO;
    }
    return tFile_Close(&file);
}

bool KeyValueStore::Save(const char* path) {
    if (path) {
        // The new name stays in force for later saves, even if this one fails.
        fileName = path;
    } else if (fileName.empty()) {
        fileName = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes,
                 "Attibutes: no filename given for attributes, using default:[%s]\n",
                 fileName.c_str());
    }
    // Saving the same store under another name is still allowed.
    if (!unreadableFile.empty() && fileName == unreadableFile) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: not saving over '%s': it could not be read whole (%s)\n",
                 fileName.c_str(), loadError.c_str());
        saveError = "it could not be read whole (" + loadError + ")";
        return false;
    }
    // An unmodified store is written too, but keeps its old time.
    if (modified)
        Add(KEY_UPDATED_TIME, _now_text());

    std::string text;
    for (const auto& [key, value] : values) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    const tErr err = AtomicFile_Replace(fileName.c_str(), text.data(), text.size());
    // Taken before any other call can overwrite it; both failure branches below use it.
    const int error = errno;
    if (err == tErrNotFound) {
        saveError = std::strerror(error);
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 fileName.c_str(), error);
        return false;
    }
    if (err != tErrNone) {
        saveError = std::strerror(error);
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
                 fileName.c_str(), error);
        return false;
    }
    saveError.clear();
    // Cleared only after the replacement succeeded, so a failed save is tried again.
    modified = false;
    return true;
}

// The pointer refers to the stored string, so it must not be kept across a change or removal of
// that entry.
const char* KeyValueStore::operator[](const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : it->second.c_str();
}

int KeyValueStore::GetInt(const std::string& key, int def) {
    const std::string& v = values[key];
    // Text that is not a number gives 0, not the default; the default is for empty values.
    return v.empty() ? def : std::atoi(v.c_str());
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t def) {
    const std::string& v = values[key];
    // Base 16 accepts the "0x" prefix that AddHex writes: "0x0000001F" reads back as 31.
    return v.empty() ? def : uint32_t(std::strtol(v.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const std::string& key, bool def) {
    const std::string& v = values[key];
    // Only the number counts: "2" is true, while "yes" converts to 0 and is false.
    return v.empty() ? def : std::atoi(v.c_str()) != 0;
}

double KeyValueStore::GetDouble(const std::string& key, double def) {
    const std::string& v = values[key];
    return v.empty() ? def : std::atof(v.c_str());
}

std::string KeyValueStore::GetString(const std::string& key, const char* def) const {
    const auto it = values.find(key);
    if (it != values.end())
        return it->second;
    return def ? std::string(def) : std::string();
}

bool KeyValueStore::setText(const std::string& key, const std::string& text) {
    std::string& current = values[key];
    // Storing the same text again leaves the mark alone, so the next Save does not write a new
    // UPDATED_TIME.
    if (current != text) {
        current = text;
        modified = true;
    }
    return true;
}

bool KeyValueStore::Add(const std::string& key, int value) {
    return setText(key, std::to_string(value));
}

bool KeyValueStore::Add(const std::string& key, double value) {
    char buf[512];
    // Six decimals are kept: 0.1234567 becomes "0.123457". The buffer fits even the largest
    // double, with its 309 digits before the point.
    std::snprintf(buf, sizeof buf, "%f", value);
    return setText(key, buf);
}

bool KeyValueStore::AddHex(const std::string& key, uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return setText(key, buf);
}

bool KeyValueStore::Add(const std::string& key, const char* value) {
    return setText(key, value ? value : "");
}

bool KeyValueStore::Add(const std::string& key, const std::string& value) {
    return setText(key, value);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    for (const auto& [key, value] : other.values) {
        // Bypasses setText, so even an equal value marks the store modified.
        values[key] = value;
        modified = true;
    }
    return true;
}

bool KeyValueStore::Clear() {
    // The file name and any remembered load failure stay, so clearing does not lift the ban on
    // overwriting an unreadable file.
    values.clear();
    modified = true;
    return true;
}
