// Numbers: their grammar, their value (integers exact, everything else as the
// correctly rounded 64-bit float), the narrowing to f32 and the notation used
// when a float is shown in a message.

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "protocol/json/cursor.hpp"

namespace sfxd::protocol::json {

struct Cursor::NumberShape {
    const char* start = nullptr;  // the minus sign or the first digit
    const char* int_begin = nullptr;
    const char* int_end = nullptr;
    const char* fraction_begin = nullptr;  // digits after the point; empty without one
    const char* fraction_end = nullptr;
    const char* exponent_begin = nullptr;  // digits after the exponent mark and sign
    const char* end = nullptr;
    bool negative = false;
    bool has_fraction = false;
    bool has_exponent = false;
    bool negative_exponent = false;
};

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Powers of ten that a double holds exactly, for the exact fast path.
constexpr std::array<double, 23> exact_powers_of_ten = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

std::uint64_t digits_value(const char* begin, const char* end) {
    std::uint64_t value = 0;
    for (const char* p = begin; p != end; ++p) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    return value;
}

// The exponent's value, saturated far beyond any double's range.
std::int64_t exponent_value(const char* begin, const char* end, bool negative) {
    std::int64_t value = 0;
    for (const char* p = begin; p != end && value < 1'000'000'000; ++p) value = value * 10 + (*p - '0');
    return negative ? -value : value;
}

// Integer digits that fit a u64: up to 19 digits always, 20 when not above 2^64 - 1.
bool fits_u64(const char* begin, const char* end) {
    const auto count = end - begin;
    if (count < 20) return true;
    if (count > 20) return false;
    return std::string_view(begin, 20) <= std::string_view("18446744073709551615");
}

}  // namespace

template <bool Strict>
bool Cursor::scan_number(NumberShape& shape) {
    constexpr Error cut_short = Strict ? Error::EofWhileParsingValue : Error::InvalidNumber;
    const char* p = pos_;
    shape.start = p;
    if (*p == '-') {
        shape.negative = true;
        ++p;
    }
    shape.int_begin = p;
    // Every failure below points at the offending byte, or at the end of the text.
    const auto fail_at = [&](const char* at, Error error) {
        pos_ = at;
        return fail_at_next(at == end_ ? cut_short : error);
    };
    if (p == end_) return fail_at(p, cut_short);
    if (*p == '0') {
        ++p;
        if (p != end_ && is_digit(*p)) return fail_at(p, Error::InvalidNumber);
    } else if (is_digit(*p)) {
        ++p;
        while (p != end_ && is_digit(*p)) ++p;
    } else {
        return fail_at(p, Error::InvalidNumber);
    }
    shape.int_end = p;
    shape.fraction_begin = shape.fraction_end = p;
    if (p != end_ && *p == '.') {
        ++p;
        if (p == end_ || !is_digit(*p)) return fail_at(p, Error::InvalidNumber);
        shape.has_fraction = true;
        shape.fraction_begin = p;
        while (p != end_ && is_digit(*p)) ++p;
        shape.fraction_end = p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end_ && (*p == '+' || *p == '-')) {
            shape.negative_exponent = *p == '-';
            ++p;
        }
        if (p == end_ || !is_digit(*p)) return fail_at(p, Error::InvalidNumber);
        shape.has_exponent = true;
        shape.exponent_begin = p;
        while (p != end_ && is_digit(*p)) ++p;
    }
    shape.end = p;
    pos_ = p;
    return true;
}

bool Cursor::skip_number() {
    NumberShape shape;
    return scan_number<false>(shape);
}

bool Cursor::read_number(Number& number) {
    NumberShape shape;
    if (!scan_number<true>(shape)) return false;

    if (!shape.has_fraction && !shape.has_exponent && fits_u64(shape.int_begin, shape.int_end)) {
        const std::uint64_t magnitude = digits_value(shape.int_begin, shape.int_end);
        constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
        if (!shape.negative) {
            number.kind = Number::Kind::Unsigned;
            number.unsigned_value = magnitude;
        } else if (magnitude != 0 && magnitude <= most_negative) {
            number.kind = Number::Kind::Signed;
            number.signed_value = static_cast<std::int64_t>(0 - magnitude);
        } else {
            // "-0" keeps its sign only as a float; so do integers below -2^63.
            number.kind = Number::Kind::Float;
            number.float_value = -static_cast<double>(magnitude);
        }
        return true;
    }

    number.kind = Number::Kind::Float;
    // Exact fast path: a significand and a power of ten that a double both
    // holds exactly give a correctly rounded product or quotient.
    const auto digit_count = (shape.int_end - shape.int_begin) + (shape.fraction_end - shape.fraction_begin);
    if (digit_count <= 19 && (!shape.has_exponent || shape.end - shape.exponent_begin <= 4)) {
        std::uint64_t significand = digits_value(shape.int_begin, shape.int_end);
        for (const char* p = shape.fraction_begin; p != shape.fraction_end; ++p) {
            significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
        }
        const std::int64_t exponent =
            (shape.has_exponent ? exponent_value(shape.exponent_begin, shape.end, shape.negative_exponent) : 0) -
            (shape.fraction_end - shape.fraction_begin);
        if (significand <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
            double value = static_cast<double>(significand);
            if (exponent >= 0) {
                value *= exact_powers_of_ten[static_cast<std::size_t>(exponent)];
            } else {
                value /= exact_powers_of_ten[static_cast<std::size_t>(-exponent)];
            }
            number.float_value = shape.negative ? -value : value;
            return true;
        }
    }

    double value = 0.0;
    const auto [end, status] = std::from_chars(shape.start, shape.end, value);
    if (status == std::errc::result_out_of_range) {
        // Out of range either way: too large is an error, too small is a zero.
        // The decimal exponent of the first significant digit tells which.
        std::int64_t lead = 0;
        if (*shape.int_begin != '0') {
            lead = (shape.int_end - shape.int_begin) - 1;
        } else {
            const char* p = shape.fraction_begin;
            while (p != shape.fraction_end && *p == '0') ++p;
            lead = -(p - shape.fraction_begin) - 1;
        }
        if (shape.has_exponent) lead += exponent_value(shape.exponent_begin, shape.end, shape.negative_exponent);
        if (lead >= 0) return fail_at_last(Error::NumberOutOfRange);
        value = shape.negative ? -0.0 : 0.0;
    }
    number.float_value = value;
    return true;
}

float Number::to_f32() const {
    switch (kind) {
        case Kind::Unsigned: return static_cast<float>(unsigned_value);
        case Kind::Signed: return static_cast<float>(signed_value);
        case Kind::Float: break;
    }
    // Halfway between the largest float and 2^128 rounds (to even) to infinity;
    // just below it rounds to the largest float. The cast itself must stay in range.
    const double magnitude = std::fabs(float_value);
    const float sign = std::signbit(float_value) ? -1.0f : 1.0f;
    if (magnitude >= 0x1.ffffffp127) return sign * std::numeric_limits<float>::infinity();
    if (magnitude > static_cast<double>(std::numeric_limits<float>::max())) {
        return sign * std::numeric_limits<float>::max();
    }
    return static_cast<float>(float_value);
}

std::string format_float(double value) {
    std::string out;
    if (std::signbit(value)) out += '-';
    if (value == 0.0) return out + "0.0";

    // Shortest round-trip digits in scientific form: "d.ddde+XX".
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value), std::chars_format::scientific);
    const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    const std::size_t mark = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, mark)) {
        if (c != '.') digits += c;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exponent = 0;
    const std::string_view exponent_text = text.substr(mark + 1);
    std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);

    const auto count = static_cast<int>(digits.size());
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= count - 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
            out += ".0";
        } else if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        }
        return out;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exponent >= 0 ? '+' : '-';
    out += std::to_string(exponent >= 0 ? exponent : -exponent);
    return out;
}

}  // namespace sfxd::protocol::json
