// Helpers shared by the fuzz targets: a reader that takes a fuzz input apart
// front to back, and a check that stops the process when a property of the
// code under test does not hold.
//
// The targets build both into libFuzzer programs (clang) and into replay
// programs that feed stored inputs through the same function (any compiler).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace veltro::fuzz {

using Bytes = std::vector<uint8_t>;

// Past the end every read gives zeros or nothing, so any input is a valid
// recipe and libFuzzer may cut it anywhere.
class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    size_t Left() const { return size_ - pos_; }

    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool Bool() { return (Byte() & 1) != 0; }
    uint16_t Word() {
        const uint16_t hi = Byte();
        return static_cast<uint16_t>(hi << 8 | Byte());
    }
    uint32_t Long() {
        const uint32_t hi = Word();
        return hi << 16 | Word();
    }
    // Up to `n` bytes (fewer at the end of the input).
    Bytes Take(size_t n) {
        n = std::min(n, Left());
        Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    Bytes Rest() { return Take(Left()); }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* what,
                                     const std::string& detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s %s\n", file, line, what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline std::string Hex(const uint8_t* data, size_t size) {
    std::string out;
    char piece[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(piece, sizeof piece, "%02X ", data[i]);
        out += piece;
    }
    return out;
}
inline std::string Hex(const Bytes& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// What a model of a reader has consumed of the bytes a peer sent.
struct ModelStream {
    const Bytes& bytes;
    size_t pos = 0;
    size_t Left() const { return bytes.size() - pos; }
    // All n bytes, or none.
    bool Take(size_t n, Bytes* out = nullptr) {
        if (Left() < n) {
            return false;
        }
        if (out) {
            out->assign(bytes.begin() + pos, bytes.begin() + pos + n);
        }
        pos += n;
        return true;
    }
    // Throws away up to `chunk` bytes, as one read into a buffer of that size.
    void Drop(size_t chunk) { pos += std::min(Left(), chunk); }
};

// Four bytes, most significant first.
inline uint32_t Be32(const uint8_t* b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

}  // namespace veltro::fuzz

// Aborts with the condition, the place and `detail` (a std::string or
// anything convertible to one) when `cond` is false.
#define FUZZ_CHECK(cond, detail)                                                         \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            ::veltro::fuzz::CheckFailed(__FILE__, __LINE__, #cond, std::string(detail)); \
        }                                                                                \
    } while (0)
