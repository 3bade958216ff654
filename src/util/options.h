// options: one option set per command. Options are written with one or two
// dashes, as "-name value" or "-name=value"; a boolean alone means true and
// takes a value only after "=". Options end at the first argument that is not
// an option, or after "--"; no command takes further arguments, so any that
// are left are refused (once, "-offer true -channel friends" silently left
// out the channel). "-h" and "-help" ask for the option list.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace vq {

class FlagSet {
public:
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    // Each returns the option's storage, owned by the set and valid for its life.
    std::string* String(const std::string& name, std::string def, std::string usage);
    bool* Bool(const std::string& name, bool def, std::string usage);
    int64_t* Int(const std::string& name, int64_t def, std::string usage);
    double* Float(const std::string& name, double def, std::string usage);
    // A duration such as "90s", "10m", "1h30m" or "250ms" (units ns, us, ms,
    // s, m, h; fractions allowed; "0" alone); its default is shown as "10m0s".
    std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def,
                                       std::string usage);

    struct Outcome {
        enum Kind { Ok, Help, Bad } kind = Ok;
        std::string error;  // for Bad: "flag provided but not defined: -x"
    };
    // Parses without side effects beyond setting the option values.
    Outcome tryParse(const std::vector<std::string>& args);

    // Parses; on a help request prints the option list to standard error and
    // ends the process with status 0, on a bad option or a leftover argument
    // prints the error and the list and ends it with status 2.
    void parse(const std::vector<std::string>& args);

    // Whether the command line gave the option (a default does not count).
    bool isSet(const std::string& name) const { return given_.count(name) > 0; }

    // "Usage of <name>:\n" followed by every option with its type, help text
    // and default, in name order.
    std::string usage() const;

private:
    using Value = std::variant<std::string, bool, int64_t, double, std::chrono::nanoseconds>;
    struct Flag {
        std::unique_ptr<Value> value;
        std::string def;  // default as text, as the list shows it
        std::string usage;
        bool isZeroDefault;
    };
    std::string set(Flag& f, const std::string& text);  // empty on success

    std::string name_;
    std::map<std::string, Flag> flags_;
    std::set<std::string> given_;
};

}  // namespace vq
