// A small set of named text values kept in memory and in a plain "key=value" text file.
// Used for every device's history in the store; knows nothing about devices.
#pragma once

#include "tError.h"

#include <cstdint>
#include <map>
#include <string>

class KeyValueStore {
  public:
    static constexpr const char* DEFAULT_FILENAME = ".settings";
    static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
    static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";

    // An empty store; with a non-null path, Load(path) runs (which creates a missing file).
    explicit KeyValueStore(const char* path = nullptr);
    KeyValueStore(const KeyValueStore&) = default;
    KeyValueStore& operator=(const KeyValueStore&) = default;

    // Reads the file's entries into the store (existing entries are kept; later lines win).
    // Lines of any length are read whole. A file that does not exist is created with
    // CREATED_TIME and UPDATED_TIME instead. A file that exists but cannot be read (no
    // permission, an I/O error, a directory in its place) is neither created nor replaced:
    // the store keeps what it read before the failure, LoadFailed() turns true and
    // LoadError() says why. Returns the result of closing the file (tErrIO after a failure).
    tErr Load(const char* path);
    // Writes every entry as "key=value\n" in key order to path (or the last name, or
    // ".settings"), adding UPDATED_TIME first when the store was modified. The old file is
    // replaced atomically: on any failure it is left as it was, the failure is logged, and
    // the store stays modified so the next Save tries again. Never writes over the file whose
    // load failed: a save of an incomplete store would lose the entries it could not read.
    // Returns true when the file was written; false otherwise, with SaveError() saying why in
    // the system's words.
    bool Save(const char* path = nullptr);
    // Why the last Save failed ("" after a successful one).
    const std::string& SaveError() const { return saveError; }

    // The last Load found a file it could not read whole; LoadError() is the system's text.
    bool LoadFailed() const { return !loadError.empty(); }
    const std::string& LoadError() const { return loadError; }

    // The value text, or null when the key is absent. Never creates an entry.
    const char* operator[](const std::string& key) const;

    // Typed getters: an absent key gets an entry with an empty value (without marking the
    // store modified); an absent or empty value yields the default.
    int GetInt(const std::string& key, int def);
    uint32_t GetHex(const std::string& key, uint32_t def);
    bool GetBOOL(const std::string& key, bool def);
    double GetDouble(const std::string& key, double def);
    // Does not insert; a present value is returned even when empty; absent: def or "".
    std::string GetString(const std::string& key, const char* def) const;

    // Adders store the text form of the value and mark the store modified only when the text
    // changes (an absent key counts as empty; the entry is created either way). All return true.
    bool Add(const std::string& key, int value);
    bool Add(const std::string& key, double value);
    bool AddHex(const std::string& key, uint32_t value);
    bool Add(const std::string& key, const char* value);
    bool Add(const std::string& key, const std::string& value);
    // Copies every entry of other, replacing equal keys; marks modified for each entry copied.
    bool Add(const KeyValueStore& other);
    // Removes all entries and marks the store modified.
    bool Clear();

    const std::string& FileName() const { return fileName; }
    bool IsModified() const { return modified; }
    const std::map<std::string, std::string>& Values() const { return values; }

  private:
    bool setText(const std::string& key, const std::string& text);

    std::string fileName;
    std::map<std::string, std::string> values;
    bool modified = false;
    std::string unreadableFile; // the file whose last load failed; never saved over
    std::string loadError;      // why, in the system's words ("" when the load was whole)
    std::string saveError;      // why the last Save failed, "" when it did not
};
