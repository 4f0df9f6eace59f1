// Test helper for tests that run the simulator's device model in process: its behaviour set
// from the KEY=VALUE lines a configuration file would hold.
#pragma once

#include "SimConfig.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace vctest {

// Applies each KEY=VALUE line (others are skipped); throws std::runtime_error naming the line
// the simulator refuses.
inline void applyBehaviourLines(vsim::Behaviour& behaviour, const std::string& lines) {
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string why = vsim::applyBehaviour(behaviour, line.substr(0, eq), line.substr(eq + 1));
        if (!why.empty())
            throw std::runtime_error(line + ": " + why);
    }
}

} // namespace vctest
