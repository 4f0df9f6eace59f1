// A site's rules for which firmware builds may go on which model, read from small text files:
//
//   # the lab's floor and its approved builds
//   [VC-DAQ8]                    a model, as discovery names it
//   min-build = 3400             never a build below this (anti-rollback)
//   approved-builds = 3412, 3420 when present, only these builds
//   blocked-builds = 3415        never these
//   [*]                          every model
//   blocked-builds = 3001
//
// Blank lines and text from '#' to the end of a line are ignored. The rules of the device's
// model and those of [*] all apply together. A key given twice for the same section, also in
// two files, is an error, as is anything else that is not a rule: a policy that cannot be
// read whole is not used at all, and the caller runs no update (it fails closed).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class SitePolicy {
  public:
    // Adds the rules of one file. False with `error` naming the file (and the line) when the
    // file cannot be read or holds a line that is not a rule.
    bool LoadFile(const std::string& path, std::string& error);
    // Adds every *.conf file of the directory, in name order. A directory that does not exist
    // holds no policy; one that cannot be read, or a .conf entry that is not a readable
    // file, is an error.
    bool LoadDirectory(const std::string& dir, std::string& error);

    // True when no file added a rule.
    bool Empty() const { return sections_.empty(); }
    // The files read, in order.
    const std::vector<std::string>& Files() const { return files_; }

    struct Verdict {
        bool allowed = true;
        std::string reason; // refused: what rule, and where ("FILE:LINE")
        std::string rules;  // allowed: the rules that were checked, with where; "" for none
    };
    // May build go on the model? A build of 0 (not known) is refused wherever a min-build or
    // approved-builds rule applies.
    Verdict Judge(const std::string& model, uint32_t build) const;

  private:
    struct Where {
        std::string file;
        int line = 0;
        std::string text() const { return file + ":" + std::to_string(line); }
    };
    struct Section {
        bool hasMin = false;
        uint32_t minBuild = 0;
        Where min;
        bool hasApproved = false;
        std::set<uint32_t> approved;
        Where approvedAt;
        bool hasBlocked = false;
        std::set<uint32_t> blocked;
        Where blockedAt;
    };
    bool _rule(Section& section, const std::string& key, const std::string& value,
               const Where& where, std::string& error);
    std::map<std::string, Section> sections_; // by upper-cased model name, "*" for all
    std::vector<std::string> files_;
};
