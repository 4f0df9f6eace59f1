// A site's build rules: reading the policy files and judging a build for a model.
#include "SitePolicy.h"
#include "path.h"

#include "AtomicFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <sys/stat.h>

namespace {

// A policy file is a few lines; anything much larger is not one.
constexpr uint64_t kMaxPolicyBytes = 1024 * 1024;

// Strips spaces, tabs and carriage returns from both ends, so files with "\r\n" line ends parse
// alike. Text of nothing but these gives "".
std::string _trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Section names on loading and the model in Judge both pass through here, so [vc-daq8] and VC-DAQ8
// meet at one map key. The cast keeps negative char values out of toupper, which is undefined for
// them.
std::string _upper(std::string text) {
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A model name as discovery prints it: letters, digits, '-' and '_'; or "*".
bool _model_name(const std::string& name) {
    if (name == "*")
        return true;
    if (name.empty() || name.size() > 32)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// A build number: decimal digits that fit in 32 bits.
std::optional<uint32_t> _build(const std::string& text) {
    // The empty test must stay: all_of is true for no characters, and stoull would throw on "".
    // Ten digits are enough for 4294967295 and can't overflow unsigned long long, so stoull
    // doesn't throw here either.
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return std::nullopt;
    const unsigned long long value = std::stoull(text);
    // Ten digits can still exceed 32 bits: 9999999999 gets this far and is refused rather than cut
    // down by the cast.
    if (value > 0xFFFFFFFFull)
        return std::nullopt;
    return uint32_t(value);
}

// "N, M, ..." into a set; false with the bad item in `bad`.
bool _build_list(const std::string& value, std::set<uint32_t>& builds, std::string& bad) {
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        // Without a further comma the count is huge and substr stops at the end of the text.
        // "3412, 3420" gives "3412", then "3420"; "3412," gives "3412", then an empty item, which
        // _build refuses.
        const std::string item = _trim(value.substr(start, comma - start));
        const std::optional<uint32_t> build = _build(item);
        if (!build) {
            bad = item;
            return false;
        }
        // A number repeated within one list merges silently, unlike a repeated key.
        builds.insert(*build);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// A set iterates in ascending order, so messages show the builds sorted, not as the file wrote
// them.
std::string _list_text(const std::set<uint32_t>& builds) {
    std::string text;
    for (uint32_t b : builds)
        text += (text.empty() ? "" : ", ") + std::to_string(b);
    return text;
}

} // namespace

// Applies one key to the section it stands under. The section changes only after the value has
// parsed whole; each failure leaves it alone and sets the error with file and line. Keys match
// exactly, including case.
bool SitePolicy::_rule(Section& section, const std::string& key, const std::string& value,
                       const Where& where, std::string& error) {
    const auto twice = [&](const Where& first) {
        error = where.text() + ": " + key + " given twice for this section (first at " +
                first.text() + ")";
        return false;
    };
    if (key == "min-build") {
        // The flag, not the number, tells whether the rule exists, because min-build = 0 is a
        // valid value.
        if (section.hasMin)
            return twice(section.min);
        const std::optional<uint32_t> build = _build(value);
        if (!build) {
            error = where.text() + ": min-build needs a build number, not [" + value + "]";
            return false;
        }
        section.hasMin = true;
        section.minBuild = *build;
        section.min = where;
        return true;
    }
    if (key == "approved-builds" || key == "blocked-builds") {
        const bool approved = key == "approved-builds";
        if (approved ? section.hasApproved : section.hasBlocked)
            return twice(approved ? section.approvedAt : section.blockedAt);
        std::set<uint32_t> builds;
        std::string bad;
        if (!_build_list(value, builds, bad)) {
            error = where.text() + ": " + key + " needs build numbers separated by commas; [" +
                    bad + "] is not one";
            return false;
        }
        if (approved) {
            section.hasApproved = true;
            section.approved = builds;
            section.approvedAt = where;
        } else {
            section.hasBlocked = true;
            section.blocked = builds;
            section.blockedAt = where;
        }
        return true;
    }
    error = where.text() + ": unknown key [" + key +
            "]; one of min-build, approved-builds, blocked-builds";
    return false;
}

// Parses into a copy of the rules loaded so far. The copy already holds the sections of earlier
// files, which is how a key repeated across files is caught, and dropping it on an error leaves
// sections_ as it was.
bool SitePolicy::LoadFile(const std::string& path, std::string& error) {
    std::string why;
    const std::optional<std::string> text = WholeFile_Read(path, why, kMaxPolicyBytes);
    if (!text) {
        error = path + ": cannot read the policy file: " + why;
        return false;
    }
    files_.push_back(path);
    // rules go in only when the whole file is good
    std::map<std::string, Section> sections = sections_;
    // Points into the map copy. Adding further sections doesn't move existing std::map elements,
    // so it stays valid until the next header replaces it.
    Section* current = nullptr;
    size_t start = 0;
    // The start == 0 case lets an empty file through for one pass. Blank and comment lines count
    // too, so the reported number is the line's place in the file.
    for (int number = 1; start < text->size() || start == 0; ++number) {
        const size_t end = text->find('\n', start);
        std::string line = text->substr(start, end - start);
        start = end == std::string::npos ? text->size() : end + 1;
        // The cut comes before any other parsing, so a comment may follow a section header or a
        // value.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = _trim(line);
        const Where where{path, number};
        if (!line.empty() && line.front() == '[') {
            // The closing bracket is tested first, so a lone "[" never reaches substr with a size
            // that wraps below zero. "[]" gives an empty name, which _model_name refuses.
            const std::string name =
                line.back() == ']' ? _trim(line.substr(1, line.size() - 2)) : std::string();
            if (line.back() != ']' || !_model_name(name)) {
                error = where.text() + ": [" + line +
                        "] is not a section: a model name (letters, digits, '-', '_') or * "
                        "between [ and ]";
                return false;
            }
            // Creates the section or reopens one seen before, in this file or an earlier one, so
            // rules for a model may be spread out.
            current = &sections[_upper(name)];
        } else if (!line.empty()) {
            // Only the first '=' splits the line; a later one stays in the value.
            const size_t eq = line.find('=');
            if (eq == std::string::npos) {
                error = where.text() + ": [" + line + "] is not a key = value line";
                return false;
            }
            if (current == nullptr) {
                error = where.text() + ": a rule before the first [model] section";
                return false;
            }
            if (!_rule(*current, _trim(line.substr(0, eq)), _trim(line.substr(eq + 1)), where,
                       error))
                return false;
        }
        // Needed for an empty file, where start stays 0 and the loop condition would hold forever.
        if (end == std::string::npos)
            break;
    }
    sections_ = std::move(sections);
    return true;
}

// Stops at the first bad file. Files loaded before it keep their rules in this object, so a false
// result has to be treated as no usable policy.
bool SitePolicy::LoadDirectory(const std::string& dir, std::string& error) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        error = dir + ": cannot read the policy directory: " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + ": the policy directory is not a directory";
        return false;
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        error = dir + ": cannot read the policy directory: " + strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Skips hidden names, and the length test also keeps the comparison position from wrapping
        // on short names.
        if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".conf") == 0)
            names.push_back(name);
    }
    closedir(d);
    // readdir gives no fixed order. Sorting makes Files() and the "first at" place in errors
    // repeatable; the order is by bytes, so 10.conf precedes 9.conf.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!LoadFile(BuildPath(dir.c_str(), name.c_str(), nullptr), error))
            return false;
    }
    return true;
}

// Checks the model's own section, then [*], and returns at the first rule that refuses. With the
// floor 3400 and approved builds 3412 and 3420, build 3405 passes the floor but is refused by the
// approved list.
SitePolicy::Verdict SitePolicy::Judge(const std::string& model, uint32_t build) const {
    Verdict verdict;
    const std::string shown = model.empty() ? "an unknown model" : model;
    for (const std::string& name : {_upper(model), std::string("*")}) {
        const auto found = sections_.find(name);
        if (found == sections_.end() || (name != "*" && model.empty()))
            continue;
        const Section& s = found->second;
        const auto refuse = [&](const std::string& why) {
            verdict.allowed = false;
            verdict.reason = why;
            return verdict;
        };
        if (s.hasMin) {
            // The test for 0 is separate because a floor of 0 would otherwise let an unknown build
            // pass.
            if (build == 0 || build < s.minBuild)
                return refuse("build " +
                              (build == 0 ? std::string("unknown") : std::to_string(build)) +
                              " is below min-build " + std::to_string(s.minBuild) + " for " +
                              shown + " (" + s.min.text() + ")");
            verdict.rules += "min-build " + std::to_string(s.minBuild) + " (" + s.min.text() + ") ";
        }
        if (s.hasApproved) {
            if (s.approved.count(build) == 0)
                return refuse("build " +
                              (build == 0 ? std::string("unknown") : std::to_string(build)) +
                              " is not among the approved-builds " + _list_text(s.approved) +
                              " for " + shown + " (" + s.approvedAt.text() + ")");
            verdict.rules += "approved-builds (" + s.approvedAt.text() + ") ";
        }
        if (s.hasBlocked) {
            if (s.blocked.count(build) != 0)
                return refuse("build " + std::to_string(build) + " is among the blocked-builds " +
                              _list_text(s.blocked) + " for " + shown + " (" + s.blockedAt.text() +
                              ")");
            verdict.rules += "blocked-builds (" + s.blockedAt.text() + ") ";
        }
    }
    // Each passed rule adds a trailing space as separator; this removes the last one.
    verdict.rules = _trim(verdict.rules);
    return verdict;
}
