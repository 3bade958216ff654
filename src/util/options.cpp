/*
 * Keeps a command's options in a map by name, fills them from the argument list and prints the
 * option list. Registering an option stores its default in a heap-allocated variant and returns a
 * pointer into it, so the caller reads the parsed value there. tryParse splits each argument into
 * name and value, and set picks the text parser by the type the variant holds. parse wraps
 * tryParse and turns its outcome into output and an exit status. Options must be registered before
 * parsing, since unknown names are refused.
 */
#include "util/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/log.h"
#include "util/quote.h"
#include "util/units.h"

namespace vq {
namespace {

// Returns whether the text is one of the listed spellings, not the value itself. Other text, such
// as "yes", leaves out unchanged.
bool parseBool(const std::string& s, bool& out) {
    static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* y : yes) {
        // The comma expression stores the value and then returns true for "recognized"; the loop
        // below stores false and also returns true.
        if (s == y) return out = true, true;
    }
    for (const char* n : no) {
        if (s == n) return out = false, true;
    }
    return false;
}

// Decimal, or with a 0x, 0o or 0b prefix; an optional sign in front.
// Returns "" on success, else "parse error" or "value out of range".
std::string parseInt(const std::string& s, int64_t& out) {
    std::string_view v = s;
    bool neg = false;
    // from_chars takes neither a plus sign nor a base prefix, so both are removed by hand. The
    // sign goes first, which lets "-0x20" read as -32.
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) neg = v[0] == '-', v.remove_prefix(1);
    int base = 10;
    // A prefix needs at least one character after it. A bare "0x" stays decimal, where from_chars
    // stops at the x and the text is refused. A leading zero alone does not change the base: "010"
    // is 10.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
        base = 16, v.remove_prefix(2);
    else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O'))
        base = 8, v.remove_prefix(2);
    else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B'))
        base = 2, v.remove_prefix(2);
    // Catches empty text, a lone sign and a second sign, as in "--5" or "0x-5".
    if (v.empty() || v[0] == '+' || v[0] == '-') return "parse error";
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), mag, base);
    if (ec == std::errc::result_out_of_range) return "value out of range";
    // from_chars is content with a valid beginning, so the end must be checked too: "12k" stops at
    // the k.
    if (ec != std::errc() || p != v.data() + v.size()) return "parse error";
    if (neg) {
        // Negative numbers reach one further than positive ones: a magnitude of 2^63 is valid only
        // with a minus. It is mapped to INT64_MIN directly, since 2^63 does not fit an int64_t
        // that could then be negated.
        if (mag > uint64_t(INT64_MAX) + 1) return "value out of range";
        out = mag == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
    } else {
        if (mag > uint64_t(INT64_MAX)) return "value out of range";
        out = static_cast<int64_t>(mag);
    }
    return "";
}

// Decimal or exponent form, or inf, infinity and nan in any letter case,
// with an optional sign.
std::string parseFloat(const std::string& s, double& out) {
    std::string_view v = s;
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) neg = v[0] == '-', v.remove_prefix(1);
    // from_chars accepts a minus by itself, so without this test "--5" would pass as 5.
    if (v.empty() || v[0] == '+' || v[0] == '-') return "parse error";
    double d = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec == std::errc::result_out_of_range) return "value out of range";
    if (ec != std::errc() || p != v.data() + v.size()) return "parse error";
    out = neg ? -d : d;
    return "";
}

// Gives the default as the option list shows it. Infinities and NaN get fixed spellings, which
// parseFloat reads back since it ignores letter case.
std::string formatFloat(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", d);
}

// "1h30m", "1.5s", "250ms", "0": a sequence of decimal numbers, each with a
// fraction if need be and a unit, with an optional sign in front.
std::string parseDuration(const std::string& s, std::chrono::nanoseconds& out) {
    struct unit {
        std::string_view name;
        double ns;
    };
    // Names are compared whole, so "m" and "ms" cannot be confused whatever their order here.
    static const unit units[] = {{"ns", 1},  {"us", 1e3}, {"\u00b5s", 1e3}, {"ms", 1e6},
                                 {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
    std::string_view v = s;
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) neg = v[0] == '-', v.remove_prefix(1);
    // Zero is the one number allowed without a unit. The sign is already gone, so "-0" and "+0"
    // pass too.
    if (v == "0") {
        out = std::chrono::nanoseconds(0);
        return "";
    }
    if (v.empty()) return "parse error";
    double total = 0;
    // Each round takes one number and its unit. For "1h30m" the total is 1 * 3600e9 + 30 * 60e9 =
    // 5400e9 ns, or 90 minutes.
    while (!v.empty()) {
        size_t n = 0;
        while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) n++;
        double d = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + n, d, std::chars_format::fixed);
        // No digits, as in "m", fails on n == 0. A second dot, as in "1.2.3s", makes from_chars
        // stop early and fails on p.
        if (n == 0 || ec != std::errc() || p != v.data() + n) return "parse error";
        v.remove_prefix(n);
        // The unit runs up to the next digit or dot and includes spaces, so "5 m" has the unknown
        // unit " m".
        size_t u = 0;
        while (u < v.size() && !(v[u] >= '0' && v[u] <= '9') && v[u] != '.') u++;
        const std::string_view name = v.substr(0, u);
        const unit* found = nullptr;
        for (const unit& x : units) {
            if (x.name == name) found = &x;
        }
        if (found == nullptr) return name.empty() ? "missing unit" : "unknown unit";
        total += d * found->ns;
        v.remove_prefix(u);
    }
    // The limit lies a little below the int64_t maximum of about 9.223e18, so the cast below fits
    // with either sign. It is roughly 291 years.
    if (total > 9.2e18) return "value out of range";
    out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
    return "";
}

}  // namespace

// The four functions after this one follow the same steps. The type of def selects the variant's
// alternative, which later decides how set reads the text. Register each name once: a second
// registration replaces the Value and frees the one the first pointer refers to.
std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
    Flag f{std::make_unique<Value>(def), def, std::move(usage), def.empty()};
    auto* p = &std::get<std::string>(*f.value);
    // Moving the Flag moves only the unique_ptr. The Value stays at its address, so p remains
    // valid.
    flags_[name] = std::move(f);
    return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
    // The last field is true for a default of false, which usage then leaves out.
    Flag f{std::make_unique<Value>(def), def ? "true" : "false", std::move(usage), !def};
    auto* p = &std::get<bool>(*f.value);
    flags_[name] = std::move(f);
    return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
    Flag f{std::make_unique<Value>(def), fmt::format("{}", def), std::move(usage), def == 0};
    auto* p = &std::get<int64_t>(*f.value);
    flags_[name] = std::move(f);
    return p;
}

double* FlagSet::Float(const std::string& name, double def, std::string usage) {
    Flag f{std::make_unique<Value>(def), formatFloat(def), std::move(usage), def == 0};
    auto* p = &std::get<double>(*f.value);
    flags_[name] = std::move(f);
    return p;
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def,
                                            std::string usage) {
    Flag f{std::make_unique<Value>(def), formatDuration(def), std::move(usage), def.count() == 0};
    auto* p = &std::get<std::chrono::nanoseconds>(*f.value);
    flags_[name] = std::move(f);
    return p;
}

// Converts the text for the type the option holds. Numbers and durations go through a local first,
// so text that fails to parse leaves the old value in place. A string option takes any text, even
// empty.
std::string FlagSet::set(Flag& f, const std::string& text) {
    Value& v = *f.value;
    if (auto* s = std::get_if<std::string>(&v)) {
        *s = text;
        return "";
    }
    if (auto* b = std::get_if<bool>(&v)) return parseBool(text, *b) ? "" : "parse error";
    if (auto* i = std::get_if<int64_t>(&v)) {
        int64_t n = 0;
        std::string err = parseInt(text, n);
        if (err.empty()) *i = n;
        return err;
    }
    if (auto* dur = std::get_if<std::chrono::nanoseconds>(&v)) {
        std::chrono::nanoseconds n{0};
        std::string err = parseDuration(text, n);
        if (err.empty()) *dur = n;
        return err;
    }
    // The other four alternatives have been ruled out, so the variant holds a double here.
    double d = 0;
    std::string err = parseFloat(text, d);
    if (err.empty()) std::get<double>(v) = d;
    return err;
}

// Values and given_ are updated as the arguments are read. When a later argument is bad, the
// options before it keep their new values and count as given.
FlagSet::Outcome FlagSet::tryParse(const std::vector<std::string>& args) {
    Outcome out;
    size_t i = 0;
    auto bad = [&](std::string msg) {
        out.kind = Outcome::Bad;
        out.error = std::move(msg);
        return out;
    };
    std::string bareBool;  // a boolean option just given without "=value"
    while (i < args.size()) {
        const std::string& s = args[i];
        if (s.size() < 2 || s[0] != '-') break;  // not an option, or a lone "-"
        // Cleared for each option and for "--", so that only a switch directly before the leftover
        // argument earns the longer error message below.
        bareBool.clear();
        size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {  // "--" ends the options
                i++;
                break;
            }
        }
        std::string name = s.substr(dashes);
        // After one or two dashes the name must start with something else: "---x" leaves "-x" and
        // "-=x" leaves "=x", and both are refused.
        if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + s);
        i++;
        bool hasValue = false;
        std::string value;
        // Splits at the first "=" only, so "-out=a=b" gives "a=b". "-out=" gives an empty value
        // that still counts as present.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        auto it = flags_.find(name);
        if (it == flags_.end()) {
            // Checked only after the lookup fails, so a command may define its own "h" or "help".
            if (name == "help" || name == "h") {
                out.kind = Outcome::Help;
                return out;
            }
            return bad("flag provided but not defined: -" + name);
        }
        Flag& f = it->second;
        if (std::holds_alternative<bool>(*f.value)) {
            if (hasValue) {
                if (!set(f, value).empty()) {
                    return bad(fmt::format("invalid boolean value {} for -{}: parse error",
                                           quote(value), name));
                }
            } else {
                // The next argument is not consumed, so "-offer true" leaves "true" to end the
                // options and be reported below.
                std::get<bool>(*f.value) = true;
                bareBool = name;
            }
            given_.insert(name);
            continue;
        }
        if (!hasValue) {
            if (i >= args.size()) return bad("flag needs an argument: -" + name);
            // The next argument is taken whatever it looks like. That lets "-distance -5" work,
            // and it also means "-out -mono" stores "-mono" as the text.
            value = args[i++];
        }
        if (std::string err = set(f, value); !err.empty()) {
            return bad(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, err));
        }
        given_.insert(name);
    }
    if (i < args.size()) {
        // Only tells whether the leftover reads as a boolean; its value is not used.
        bool b;
        if (!bareBool.empty() && parseBool(args[i], b)) {
            return bad(
                fmt::format("unexpected argument {} after -{}: a boolean option takes its "
                            "value only after \"=\", as in -{}={}",
                            quote(args[i]), bareBool, bareBool, args[i]));
        }
        return bad("unexpected argument " + quote(args[i]));
    }
    return out;
}

void FlagSet::parse(const std::vector<std::string>& args) {
    Outcome o = tryParse(args);
    switch (o.kind) {
        case Outcome::Ok:
            return;
        case Outcome::Help:
            writeStderr(usage());
            exitProcess(0);
        case Outcome::Bad:
            writeStderr(o.error + "\n" + usage());
            exitProcess(2);
    }
}

std::string FlagSet::usage() const {
    std::string out = fmt::format("Usage of {}:\n", name_);
    // The map is sorted by name, so the list does not depend on registration order.
    for (const auto& [name, f] : flags_) {
        std::string line = "  -" + name;
        const Value& v = *f.value;
        const char* type = std::holds_alternative<std::string>(v)                ? "string"
                           : std::holds_alternative<int64_t>(v)                  ? "int"
                           : std::holds_alternative<double>(v)                   ? "float"
                           : std::holds_alternative<std::chrono::nanoseconds>(v) ? "duration"
                                                                                 : "";
        if (*type != '\0') line += std::string(" ") + type;
        // A one-letter switch keeps its help text on the same line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += f.usage;
        // A default of zero, false or empty text is not shown. String defaults are quoted; the
        // rest appear as stored in def.
        if (!f.isZeroDefault) {
            line += std::holds_alternative<std::string>(v) ? " (default " + quote(f.def) + ")"
                                                           : " (default " + f.def + ")";
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace vq
