/*
 * Turns the arguments into a ParsedCommandLine and builds the usage text from the same option
 * table. parseCommandLine looks each name up with find, then stores a boolean through boolTarget
 * or the string option in listenAddr. Nothing is printed and the program is not ended here: help
 * and errors go back to the caller as an action.
 */
#include "main/options.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "text/quote.hpp"

namespace tapcat {

namespace {

struct OptionInfo {
    std::string_view name;
    // Decides how a value is given: a boolean takes one only after "=", a string also from the
    // next argument.
    bool isString;  // else boolean
    std::string_view help;
};

// Sorted by name in byte order, the order of the usage text.
constexpr std::array<OptionInfo, 6> kOptions{{
    {"L", false, "Output one JSON document per line for an easy grep."},
    {"b", false,
     "Output protobuf messages in raw binary form with length prefix. Useful in combination "
     "with -l to record multiple streams to a single file."},
    {"check-pb-end-marker", false,
     "Check for special streamforge debug end marker in each protobuf (string 'END' with field "
     "25253, hex: AA AA 0C 03 45 4E 44)"},
    {"d", false,
     "Use the quarry-relay JSON writer instead of the default protobuf JSON marshaller. Be aware "
     "that the format is different there may be differences in support for new fields."},
    {"l", true, "Instead of reading stdin, listen on this TCP address (example: ':2222')"},
    {"raw-pb", false, "Input is a single raw protobuf without 16 bit length prefix"},
}};

// Needs a branch for each boolean row of kOptions, because parseCommandLine writes through the
// result without a null check.
bool* boolTarget(Options& o, std::string_view name) {
    if (name == "L") return &o.linesOut;
    if (name == "b") return &o.rawPBOut;
    if (name == "check-pb-end-marker") return &o.checkPBEndMarker;
    if (name == "d") return &o.quarryRelayJSON;
    if (name == "raw-pb") return &o.rawPB;
    return nullptr;
}

// Case counts, so "L" and "l" are two options. The pointer is into the constant table and stays
// valid.
const OptionInfo* find(std::string_view name) {
    for (const auto& o : kOptions) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

// -1: not a boolean word.
int parseBool(std::string_view v) {
    // Only these spellings match: "tRUE" or "yes" gives -1.
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (v == t) return 1;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (v == f) return 0;
    }
    return -1;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine result;
    // Returns a copy of the shared result, so options stored before the error are still in it.
    auto fail = [&](std::string message) {
        result.action = ParsedCommandLine::Action::Error;
        result.error = std::move(message);
        return result;
    };
    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are too short and stop the parsing here.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options and is consumed
        }
        std::string name = arg.substr(dashes);
        // Refuses "---b", whose name would be "-b", and "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + arg);
        }
        ++i;
        bool hasValue = false;
        std::string value;
        // Splits at the first "=" only: "-l=a=b" gives the value "a=b", and "-l=" an empty value
        // that still counts as given.
        if (size_t eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        const OptionInfo* info = find(name);
        if (!info) {
            if (name == "h" || name == "help") {
                result.action = ParsedCommandLine::Action::Help;
                return result;
            }
            return fail("flag provided but not defined: -" + name);
        }
        if (!info->isString) {
            // A bare "-b" means true. In "-b false" the word is not its value: b is set, and
            // parsing ends at "false".
            bool v = true;
            if (hasValue) {
                int b = parseBool(value);
                if (b < 0) {
                    return fail("invalid boolean value " + text::quote(value) + " for -" + name +
                                ": parse error");
                }
                v = b == 1;
            }
            *boolTarget(result.options, name) = v;
            continue;
        }
        if (!hasValue) {
            if (i >= args.size()) return fail("flag needs an argument: -" + name);
            // Taken whatever it looks like: "-l -b" makes "-b" the address.
            value = args[i++];
        }
        // Needs no lookup by name while "l" is the table's one string option; when repeated, the
        // last one wins.
        result.options.listenAddr = value;
    }
    return result;
}

std::string usageText(const std::string& command) {
    std::string text = "Usage of " + command + ":\n";
    for (const auto& o : kOptions) {
        std::string head = "  -";
        head += o.name;
        // Makes "  -l string" 11 characters long, so its help goes below, while "  -b" has just
        // the 4 that fit.
        if (o.isString) head += " string";
        text += head;
        // A one-letter boolean fits its help on the same line; longer heads put it below.
        text += head.size() <= 4 ? "\t" : "\n    \t";
        text += o.help;
        text += '\n';
    }
    return text;
}

}  // namespace tapcat
