// A display that keeps what it was asked to show, for tests of the printers and the parser.
#pragma once

#include <string>
#include <vector>

#include "Parameters.h"
#include "UpdaterDisplayInterface.h"

class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { info.push_back(text); }
    void error_message(const char* text) override { errors.push_back(text); }

    std::vector<std::string> info;
    std::vector<std::string> errors;
};

// Runs the option parser on ARGS (the program name PROGRAM goes first) as main() does.
inline int parseOptions(RecordingDisplay& d, std::vector<std::string> args, Parameters* p,
                        const std::string& program = "Updater") {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return Parameters_Parse(d, static_cast<int>(args.size()), argv.data(), p);
}
