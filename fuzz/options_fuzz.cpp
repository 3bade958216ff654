// The command-line option parser, with one option of every kind. Arguments
// are the input split at zero bytes.
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "fuzzutil.h"
#include "util/options.h"

using namespace vq;

namespace {

// The order of the members matters: they are initialised as declared, and each pointer below comes
// from a call on fs, so fs has to come first.
struct optionSet {
    FlagSet fs{"fuzz"};
    std::string* relay = fs.String("relay", "localhost:7112", "relay address");
    std::string* empty = fs.String("out", "", "output file");
    bool* offer = fs.Bool("offer", true, "offer the game");
    bool* v = fs.Bool("v", false, "verbose");
    int64_t* n = fs.Int("n", 3, "count");
    double* zoom = fs.Float("zoom", 1650, "distance");
};

// A NaN compares unequal even to itself, so two NaNs count as the same here whatever their bits.
// All other values are compared byte by byte, which also tells 0.0 from -0.0.
bool sameFloat(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string_view in = fuzz::text(data, size);
    // Empty arguments are kept: "a\0\0b" gives "a", "" and "b", and empty input gives one empty
    // argument.
    for (;;) {
        const size_t z = in.find('\0');
        args.emplace_back(in.substr(0, z));
        if (z == std::string_view::npos) break;
        in.remove_prefix(z + 1);
    }

    optionSet a;
    const FlagSet::Outcome o = a.fs.tryParse(args);
    (void)a.fs.usage();
    if (o.kind == FlagSet::Outcome::Bad) {
        fuzz::check(!o.error.empty(), "a refused option says why");
        return 0;
    }
    if (o.kind != FlagSet::Outcome::Ok) return 0;
    // The values parsed, written back as options, parse to the same values.
    optionSet b;
    // The spellings are mixed on purpose: one or two dashes, the value as its own argument or
    // after "=". The booleans must use "=", as a separate value would be a leftover argument.
    const FlagSet::Outcome o2 = b.fs.tryParse({
        "-relay",
        *a.relay,
        "-out=" + *a.empty,
        fmt::format("-offer={}", *a.offer),
        fmt::format("--v={}", *a.v),
        "-n",
        fmt::format("{}", *a.n),
        fmt::format("-zoom={}", *a.zoom),
    });
    fuzz::check(o2.kind == FlagSet::Outcome::Ok, "written-back options parse");
    fuzz::check(*b.relay == *a.relay && *b.empty == *a.empty && *b.offer == *a.offer &&
                    *b.v == *a.v && *b.n == *a.n && sameFloat(*b.zoom, *a.zoom),
                "written-back options keep their values");
    return 0;
}
