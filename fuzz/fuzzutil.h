// fuzzutil: what the fuzz targets share. A target checks properties that
// must hold for every input (a decoded message encodes and decodes to
// itself, a failed patch leaves the file alone); a broken property aborts,
// which libFuzzer reports like a crash and keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace vq::fuzz {

// Aborts with the message when cond does not hold.
inline void check(bool cond, const char* what) {
    if (cond) return;
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A folder of the process's own under the temporary folder ($TMPDIR), made
// on first use and removed when the process ends normally.
class scratch {
public:
    static const std::string& dir() {
        static scratch s;
        return s.path_;
    }

private:
    scratch() {
        namespace fs = std::filesystem;
        std::random_device rd;
        for (;;) {
            const fs::path p = fs::temp_directory_path() / ("vq-fuzz-" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(p, ec)) {
                path_ = p.string();
                return;
            }
            check(!ec, "cannot create a scratch folder under $TMPDIR");
        }
    }
    ~scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string path_;
};

}  // namespace vq::fuzz
