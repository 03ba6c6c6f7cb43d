// The writer's output text. Its parts ask for room for the most they may write, fill it through a
// plain pointer and commit what they used: one check per member rather than one per character.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tapcat::document {

// How far past its end a string handed to the escaper may be read: strings are scanned and
// copied a chunk at a time (text/json_scan.hpp), so whoever stores them keeps this many readable
// bytes after them.
inline constexpr std::size_t kStringPadding = 16;

// Word access for key comparisons and copies, where bytes may be read a word at a time.
inline std::uint64_t loadWord(const void* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storeWord(void* p, std::uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

// The string is sized to its capacity at once (the caller usually reserved enough for a whole
// document), grows geometrically, and is cut to the used length when printing ends.
class Out {
  public:
    explicit Out(std::string& s) : Out(s, s.size(), true) {}
    // Writes into s from `used` on, its bytes past that being room; when `cut`, s is cut to the
    // used length at the end. A scratch string that is never cut is sized once, not cleared
    // again for every text written into it.
    Out(std::string& s, std::size_t used, bool cut) : s_(s), cut_(cut) {
        if (s_.size() < used + 1024) s_.resize(std::max(s_.capacity(), used + 1024));
        base_ = s_.data();
        cur_ = base_ + used;
        lim_ = base_ + s_.size();
    }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() {
        if (cut_) s_.resize(static_cast<std::size_t>(cur_ - base_));
    }

    const char* data() const { return base_; }
    std::size_t size() const { return static_cast<std::size_t>(cur_ - base_); }

    char* room(std::size_t n) {
        if (static_cast<std::size_t>(lim_ - cur_) < n) grow(n);
        return cur_;
    }
    void commit(char* end) { cur_ = end; }
    void truncate(std::size_t len) { cur_ = base_ + len; }

  private:
    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(cur_ - base_);
        s_.resize(std::max(used + n, s_.size() * 2));
        base_ = s_.data();
        cur_ = base_ + used;
        lim_ = base_ + s_.size();
    }

    std::string& s_;
    const bool cut_;
    char* base_;
    char* cur_;
    char* lim_;
};

// Writes v at d (which has room) and returns the end of what it wrote.
inline char* put(char* d, std::string_view v) {
    std::memcpy(d, v.data(), v.size());
    return d + v.size();
}

}  // namespace tapcat::document
