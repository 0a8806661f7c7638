/*
 * Validates and repairs UTF-8 by walking the bytes one sequence at a time with sequence_length,
 * which is shared by is_valid_utf8 and decode_utf8_lossy. is_valid_utf8 stops at the first
 * negative length. decode_utf8_lossy copies each valid sequence, writes one U+FFFD for each
 * maximal invalid prefix and skips exactly that prefix's length.
 */
#include "utf8.h"

#include <cstdint>

namespace kelmon {
namespace {

// Length of the valid sequence starting at bytes[at], or of the maximal
// invalid prefix negated (at least -1), following the Unicode rules.
long sequence_length(std::string_view bytes, size_t at) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // Narrower ranges for the second byte after E0, ED, F0 and F4 reject overlong forms,
        // surrogates and code points above U+10FFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A truncated sequence or a bad continuation byte ends the invalid prefix just before byte
        // k. For example, E2 82 41 returns -2, so the lossy decoder writes one U+FFFD and resumes
        // at 41.
        if (at + k >= bytes.size()) return -static_cast<long>(k);
        uint8_t next = byte(at + k);
        uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (next < min || next > max) return -static_cast<long>(k);
    }
    return static_cast<long>(need + 1);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size();) {
        long len = sequence_length(bytes, at);
        if (len < 0) return false;
        at += static_cast<size_t>(len);
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        long len = sequence_length(bytes, at);
        if (len > 0) {
            text.append(bytes.substr(at, static_cast<size_t>(len)));
            at += static_cast<size_t>(len);
        } else {
            text.append("\xEF\xBF\xBD");
            at += static_cast<size_t>(-len);
        }
    }
    return text;
}

}  // namespace kelmon
