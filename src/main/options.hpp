// The command line: option table, parser and usage text.
#pragma once

#include <string>
#include <vector>

namespace tapcat {

struct Options {
    std::string listenAddr;         // -l
    bool checkPBEndMarker = false;  // -check-pb-end-marker
    bool rawPB = false;             // -raw-pb
    bool rawPBOut = false;          // -b
    bool linesOut = false;          // -L
    bool quarryRelayJSON = false;   // -d
};

struct ParsedCommandLine {
    enum class Action { Run, Help, Error };
    Action action = Action::Run;
    Options options;
    std::string error;  // the option error's message, without a line feed (Action::Error)
};

// Parses the arguments after the command name. Parsing stops at "--" (consumed), at "-", and at
// the first argument that does not begin with "-"; what follows is ignored.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text for a program invoked as `command`, every line ending in a line feed.
std::string usageText(const std::string& command);

}  // namespace tapcat
