// effargs.cpp: what effects use to read their arguments: time and sample
// count expressions, positions, frequencies and note names, numeric
// parameters, usage texts, wave tables, files named in arguments.
#include "effects_i.h"

#include "dsp.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <numbers>
#include <string>

namespace {

// Turns argument text into numbers and prepares what the arguments ask for. Sample counts and
// positions go through one evaluator, which classifies a term as time or samples, converts it to a
// double and applies it to a 64-bit total; the entry points choose the starting total and the
// first operator. Numeric parameters and plain frequencies share one reader that reports where it
// stopped, so its callers decide whether trailing text is allowed. Usage texts, wave tables and
// input files have helpers of their own. The claim on stdin and the FFT table cache outlive the
// calls that set them.
constexpr double two_to_64 = 18446744073709551616.0;

// Just intonation: octaves above the key of the semitone steps 0 to 12.
double const just_octaves[13] = {
    0.0,
    0.093109404391481470, // log2(16/15)
    0.169925001442312363, // log2(9/8)
    0.263034405833793833, // log2(6/5)
    0.321928094887362348, // log2(5/4)
    0.415037499278843819, // log2(4/3)
    0.485426827170241759, // log2(7/5)
    0.584962500721156181, // log2(3/2)
    0.678071905112637652, // log2(8/5)
    0.736965594166206167, // log2(5/3)
    0.830074998557687637, // log2(16/9)
    0.906890595608518530, // log2(15/8)
    1.0,
};

// A decimal number too far from 1 for a double: is it tiny (else huge)?
bool double_out_of_range_is_tiny(std::string_view number)
{
    size_t const e = number.find_first_of("eE");
    std::string_view const mantissa = number.substr(0, e);
    long exponent = 0;
    if (e != number.npos) {
        std::string_view digits = number.substr(e + 1);
        bool const negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
            digits.remove_prefix(1);
        // The cap keeps a very long exponent from overflowing the long, and it is still far beyond
        // the range of a double.
        for (char c : digits)
            exponent = std::min(exponent * 10 + (c - '0'), 100000L);
        if (negative)
            exponent = -exponent;
    }
    size_t const point = mantissa.find('.');
    std::string_view const whole = mantissa.substr(0, point);
    size_t const first = whole.find_first_not_of('0');
    // Power of ten of the leading digit, plus one: 123e400 gives 3 + 400 = 403, so huge, while
    // 0.001e-400 gives -2 - 400 = -402, so tiny.
    long magnitude;
    if (first != whole.npos) {
        magnitude = static_cast<long>(whole.size() - first);
    } else {
        std::string_view const fraction =
            point == mantissa.npos ? std::string_view() : mantissa.substr(point + 1);
        // A fraction made up of zeros alone yields npos here, which the minimum turns into its
        // length.
        size_t const zeros = std::min(fraction.find_first_not_of('0'), fraction.size());
        magnitude = -static_cast<long>(zeros);
    }
    return magnitude + exponent <= 0;
}

// A count of samples from a double, or false when it does not fit 64 bits.
bool samples_from_double(double d, uint64_t &out)
{
    // Written as a negated range so that NaN fails too. The upper bound is exclusive because 2^64
    // itself does not fit, and converting an unrepresentable double would be undefined.
    if (!(d >= 0 && d < two_to_64))
        return false;
    out = static_cast<uint64_t>(d);
    return true;
}

// Decimal digits at p (none is allowed: value 0); false on overflow.
bool parse_field(char const *&p, char const *limit, double &value, size_t &digits)
{
    char const *q = p;
    while (q < limit && *q >= '0' && *q <= '9')
        ++q;
    digits = static_cast<size_t>(q - p);
    value = 0;
    if (digits) {
        auto const r = std::from_chars(p, q, value);
        if (r.ec != std::errc() || r.ptr != q)
            return false;
    }
    // The caller's position moves only on success; an empty field succeeds without moving it.
    p = q;
    return true;
}

// A time term [[hh:]mm:]ss[.frac][t] in samples at rate. limit is the end
// of the term's extent.
bool parse_time_term(double rate, char const *p, char const *limit, uint64_t &out)
{
    double v = 0;
    bool const starts_with_point = *p == '.';
    // Reads up to three fields from the left, scaling what came before by 60 at each colon. At
    // rate 8000, 1:02:03 goes 8000, then 480000 + 16000 = 496000, then 29760000 + 24000 =
    // 29784000. A fourth field is left unread and fails the final extent test.
    for (int field = 0; field < 3; ++field) {
        double f;
        size_t digits;
        if (!parse_field(p, limit, f, digits))
            return false;
        // Only the first field must have digits, unless the term begins with a point: "1:" is one
        // minute, but ":30" is invalid.
        if (field == 0 && !digits && !starts_with_point)
            return false;
        v = std::trunc(v + rate * f);
        if (field == 2 || p == limit || *p != ':')
            break;
        v *= 60;
        ++p;
        // Allows an empty seconds field before a fraction, so that 1:.5 means 60.5 seconds.
        if (p < limit && *p == '.')
            break;
    }
    if (p < limit && *p == '.') {
        if (p + 1 >= limit || p[1] < '0' || p[1] > '9')
            return false;
        double fraction;
        auto const r = std::from_chars(p, limit, fraction);
        if (r.ec == std::errc::result_out_of_range) // too many digits: nothing
            fraction = 0;
        else if (r.ec != std::errc())
            return false;
        p = r.ptr;
        // The fraction rounds to the nearest sample, halves upward: .5 at rate 44101 is 22050.5
        // and becomes 22051.
        v = std::trunc(v + (fraction * rate + 0.5));
    }
    if (p < limit && *p == 't')
        ++p;
    // Succeeds only if the whole extent was consumed, so stray characters inside a term make it
    // invalid.
    return p == limit && samples_from_double(v, out);
}

// Reads a sample count with an optional trailing s. Exponents and fractions are accepted and the
// result rounds to the nearest whole sample, so 2.5e0s gives 3. A number too small for a double
// counts as 0; one too large is an error.
bool parse_samples_term(char const *p, char const *limit, uint64_t &out)
{
    double d;
    auto const r = std::from_chars(p, limit, d);
    if (r.ec == std::errc::result_out_of_range &&
        double_out_of_range_is_tiny(std::string_view(p, static_cast<size_t>(r.ptr - p))))
        d = 0;
    else if (r.ec != std::errc() || r.ptr == p)
        return false;
    p = r.ptr;
    if (p < limit && *p == 's')
        ++p;
    return p == limit && samples_from_double(d + 0.5, out);
}

// Evaluates terms joined by "+" and "-" onto total, the first combined with
// op. Returns the position after the expression, or none when it is invalid
// or its value does not fit 64 bits.
char const *parse_expression(double rate, char const *text, uint64_t &total, int default_unit,
                             char op)
{
    for (;;) {
        // Spaces are skipped before a term but not before an operator: "1+ 2" is a sum, whereas "1
        // +2" ends after the 1 and the rest is left to the caller.
        while (std::isspace(static_cast<unsigned char>(*text)))
            ++text;
        if (!*text)
            return nullptr;
        // The signs are not in this set, so they always end a term. An exponent therefore cannot
        // carry one: 1e-3 splits after 1e, which is invalid.
        size_t const extent = std::strspn(text, "0123456789:.ets");
        if (!extent)
            return nullptr;
        std::string_view const term(text, extent);
        bool const has_e = term.find('e') != term.npos;
        // A colon, a point without an exponent, or a final t means time; otherwise a final s means
        // samples, and default_unit settles the rest. Exponents are refused for time, so with
        // default unit t, 1e5 is invalid but 1e5s is 100000 samples.
        bool time;
        if (term.find(':') != term.npos)
            time = true;
        else if (term.find('.') != term.npos && !has_e)
            time = true;
        else if (term.back() == 't')
            time = true;
        else if (term.back() == 's')
            time = false;
        else
            time = default_unit != 's';
        if (time && has_e)
            return nullptr;

        uint64_t value;
        char const *limit = text + extent;
        if (!(time ? parse_time_term(rate, text, limit, value)
                   : parse_samples_term(text, limit, value)))
            return nullptr;
        if (op == '+') {
            // Compares against the remaining room, since the sum itself would wrap around before
            // it could be tested.
            if (value > UINT64_MAX - total)
                return nullptr;
            total += value;
        } else {
            // Subtraction stops at zero term by term, so the order matters: 1s-5s+3s goes 1, 0, 3
            // and not -1.
            total = value > total ? 0 : total - value;
        }
        text = limit;
        if (*text != '+' && *text != '-')
            return text;
        // After an operator the loop demands another term, so a trailing sign makes the whole
        // expression invalid.
        op = *text++;
    }
}

// Frequency of semitone s above A4, equal tempered or just relative to key.
double note_frequency(double s, int key)
{
    if (!(std::fabs(s) < 1e5)) // beyond any double frequency, or not a number
        return std::isnan(s) ? s : s > 0 ? HUGE_VAL : 0.0;
    if (key == INT_MAX)
        return 440 * std::exp2(s / 12);
    // The whole semitone picks a table step relative to the key, and any fractional part
    // interpolates towards the next step. The key stays at its equal tempered pitch. With key 0, s
    // = 7 gives i = 7 and 440 * 3/2 = 660; s = -2 wraps to i = 10, an octave down, giving 440 *
    // 16/9 / 2, about 391.1.
    double const n = std::floor(s);
    double r = std::fmod(n - key, 12.0);
    if (r < 0)
        r += 12;
    // Keeps i + 1 within the 13 entries of the table.
    int const i = std::min(static_cast<int>(r), 11);
    double const octaves =
        just_octaves[i] + (n - i) / 12 + (just_octaves[i + 1] - just_octaves[i]) * (s - n);
    return 440 * std::exp2(octaves);
}

} // namespace

// Evaluates text from a total of zero. On failure it returns null and leaves *samples at 0; on
// success the returned pointer is where the expression ended, and the caller must check what
// follows.
char const *zfi_parsesamples(zef_rate_t rate, char const *text, uint64_t *samples, int default_unit)
{
    *samples = 0;
    uint64_t total = 0;
    char const *end = parse_expression(rate, text, total, default_unit, '+');
    if (end)
        *samples = total;
    return end;
}

// An optional leading =, + or - measures from the start, from latest or from end, and
// default_anchor applies without one. On failure it returns null and leaves *samples unchanged.
char const *zfi_parseposition(zef_rate_t rate, char const *text, uint64_t *samples, uint64_t latest,
                              uint64_t end, int default_anchor)
{
    int anchor = default_anchor;
    if (*text == '=' || *text == '+' || *text == '-')
        anchor = *text++;
    char op = '+';
    // The anchor also serves as the first operator unless a second sign follows. With end 5000,
    // -200s gives 4800; with latest 1000, +-200s gives 800.
    if (anchor == '+' || anchor == '-') {
        op = static_cast<char>(anchor);
        if (*text == '+' || *text == '-')
            op = *text++;
    }
    // A null samples asks for a syntax check alone. The rate of 0 makes time terms count as
    // nothing, so long times cannot overflow here.
    if (!samples) {
        uint64_t scratch = 0;
        return parse_expression(0, text, scratch, 't', op);
    }
    uint64_t total = anchor == '+' ? latest : anchor == '-' ? end : 0;
    // Accepts a single 0 that no further expression character follows, so -0 works but -0s and -00
    // do not. The test of text[1] comes first because strchr would also match the terminating
    // null.
    if (anchor == '-' && end == ZEF_UNKNOWN_LEN) {
        // Only the end itself can be named when the end is unknown.
        if (text[0] != '0' || (text[1] && std::strchr("0123456789:.ets+-", text[1])))
            return nullptr;
        *samples = ZEF_UNKNOWN_LEN;
        return text + 1;
    }
    char const *result = parse_expression(rate, text, total, 't', op);
    if (result)
        *samples = total;
    return result;
}

// Returns semitones relative to A4, or INT_MAX with *end at text when no letter A to G starts it.
// One accidental and one octave digit are read, and octave 4 is assumed without a digit: C is -9,
// C5 is 3 and Bb3 is 2 - 1 - 12 = -11.
int zfi_parse_note(char const *text, char **end)
{
    // Semitones of the letters A to G above A in the same octave (C4 is
    // below A4).
    static int const letter_offsets[7] = {0, 2, -9, -7, -5, -4, -2};
    if (end)
        *end = const_cast<char *>(text);
    if (*text < 'A' || *text > 'G')
        return INT_MAX;
    int note = letter_offsets[*text++ - 'A'];
    if (*text == 'b')
        --note, ++text;
    else if (*text == '#')
        ++note, ++text;
    if (*text >= '0' && *text <= '9')
        note += (*text++ - '0' - 4) * 12;
    if (end)
        *end = const_cast<char *>(text);
    return note;
}

// Accepts % with semitones from A4, a note name, or a number in Hz with an optional k, so 4.4k is
// 4400. A key of INT_MAX selects equal temperament. Returns -1 for anything invalid, negative or
// not finite; *end may already have moved by then, so test the result first.
double zfi_parse_frequency_k(char const *text, char **end, int key)
{
    char *dummy;
    if (!end)
        end = &dummy;
    *end = const_cast<char *>(text);
    double result;
    if (*text == '%') {
        char const *after;
        double semitones;
        if (!zfi::read_double(text + 1, after, semitones) || !std::isfinite(semitones))
            return -1;
        *end = const_cast<char *>(after);
        result = note_frequency(semitones, key);
    } else if (*text >= 'A' && *text <= 'G') {
        int const note = zfi_parse_note(text, end);
        result = note_frequency(note, key);
    } else {
        char const *after;
        if (!zfi::read_double(text, after, result))
            return -1;
        if (*after == 'k')
            result *= 1000, ++after;
        *end = const_cast<char *>(after);
        if (result < 0)
            return -1;
    }
    return std::isfinite(result) ? result : -1;
}

// ---- Numeric parameters ---------------------------------------------------

bool zfi::read_double(char const *text, char const *&end, double &value)
{
    end = text;
    char const *p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool const negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    bool const digit = *p >= '0' && *p <= '9';
    // Demanding a digit first rejects a second sign as well as inf and nan, which from_chars would
    // accept. Leading spaces and a plus sign are handled above because from_chars takes neither.
    if (!digit && !(*p == '.' && p[1] >= '0' && p[1] <= '9'))
        return false;
    double v;
    auto const r = std::from_chars(p, p + std::strlen(p), v, std::chars_format::general);
    // from_chars leaves v unset here, so the text decides: 1e-999 becomes 0 and 1e999 becomes
    // HUGE_VAL, which callers catch with isfinite.
    if (r.ec == std::errc::result_out_of_range) {
        std::string_view const number(p, static_cast<size_t>(r.ptr - p));
        v = double_out_of_range_is_tiny(number) ? 0.0 : HUGE_VAL;
    } else if (r.ec != std::errc()) {
        return false;
    }
    value = negative ? -v : v;
    end = r.ptr;
    return true;
}

void zfi::report_range(char const *source, char const *name, double lo, double hi)
{
    zfi::fail(source, "parameter `%s' must be between %g and %g", name, lo, hi);
}

namespace {
// Whole text a number, finite, within lo..hi?
bool number_in_range(char const *after, double d, double lo, double hi)
{
    return !*after && std::isfinite(d) && d >= lo && d <= hi;
}
} // namespace

// Takes an optional positional parameter. If the next argument does not start with a number, it
// succeeds with value and args untouched, so the default stands and the argument remains for the
// next parameter. Once a number starts it, trailing text or a value out of range is an error: with
// limits 1 to 10, abc is left alone, while 5x and 20 fail.
bool zfi::take_number(char const *source, std::span<char *> &args, char const *name, double lo,
                      double hi, double &value)
{
    if (args.empty() || !args.front())
        return true;
    char const *after;
    double d;
    if (!read_double(args.front(), after, d))
        return true;
    if (!number_in_range(after, d, lo, hi)) {
        report_range(source, name, lo, hi);
        return false;
    }
    value = d;
    args = args.subspan(1);
    return true;
}

// Unlike take_number, a missing or non-numeric argument is an error here, because the option
// requires a value. The value is written only on success.
bool zfi::option_number(char const *source, char const *arg, char const *name, double lo, double hi,
                        double &value)
{
    char const *after;
    double d;
    if (!arg || !read_double(arg, after, d) || !number_in_range(after, d, lo, hi)) {
        report_range(source, name, lo, hi);
        return false;
    }
    value = d;
    return true;
}

// ---- Usage ----------------------------------------------------------------

int zfi_usage(zef_effect_t *effp)
{
    // An empty usage string is treated like a missing one.
    if (effp->handler.usage && *effp->handler.usage)
        return zfi::fail(effp, "usage: %s", effp->handler.usage);
    return zfi::fail(effp, "this effect takes no parameters");
}

char *zfi_usage_lines(char **slot, char const *const *lines, size_t n)
{
    // The slot must start out null. The first call fills it with the joined lines, and later calls
    // return that same string whatever lines they pass.
    if (*slot)
        return *slot;
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            text += '\n';
        text += lines[i];
    }
    *slot = zfi_strdup(text.c_str());
    return *slot;
}

// ---- Wave tables ----------------------------------------------------------

zfi_enum_item const *zfi_get_wave_enum(void)
{
    static zfi_enum_item const items[] = {
        ZFI_ENUM_ITEM(ZFI_WAVE_, SINE),
        ZFI_ENUM_ITEM(ZFI_WAVE_, TRIANGLE),
        {nullptr, 0},
    };
    return items;
}

namespace {
// Clamps while still in double, since converting a value outside the range of T would be
// undefined. Rounding takes 2.5 to 3 and -2.5 to -3.
template <class T> T wave_integer(double v)
{
    double const r = std::round(v); // half away from zero
    double const lo = static_cast<double>(std::numeric_limits<T>::min());
    double const hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<T>(r < lo ? lo : r > hi ? hi : r);
}
} // namespace

// Fills table with one period scaled to min..max, beginning at phase in radians. The table must
// hold table_size elements of the type data_type names; integer types are rounded and clipped.
void zfi_generate_wave_table(zfi_wave_t wave_type, zfi_data_t data_type, void *table,
                             size_t table_size, double min, double max, double phase)
{
    if (!table_size)
        return;
    double const size = static_cast<double>(table_size);
    // The nearest index to the phase (also for negative phases).
    double start = std::fmod(std::floor(phase / std::numbers::pi * 0.5 * size + 0.5), size);
    if (!std::isfinite(start))
        start = 0;
    if (start < 0)
        start += size;
    auto const offset = static_cast<size_t>(start) % table_size;

    for (size_t i = 0; i < table_size; ++i) {
        size_t const point = (offset + i) % table_size;
        double const pt = static_cast<double>(point);
        double d;
        switch (wave_type) {
        case ZFI_WAVE_SINE:
            d = (std::sin(pt / size * 2 * std::numbers::pi) + 1) / 2;
            break;
        case ZFI_WAVE_TRIANGLE: {
            double const x = pt * 2 / size;
            // The quarter of the period selects the slope, so the triangle starts midway and rises
            // like the sine. For 8 points, d runs 0.5, 0.75, 1, 0.75, 0.5, 0.25, 0, 0.25.
            switch (static_cast<int>(4 * pt / size)) {
            case 0:
                d = x + 0.5;
                break;
            case 1:
            case 2:
                d = 1.5 - x;
                break;
            default:
                d = x - 1.5;
                break;
            }
            break;
        }
        default:
            d = 0;
            break;
        }
        double const value = min + (max - min) * d;
        switch (data_type) {
        case ZFI_DATA_SHORT:
            static_cast<int16_t *>(table)[i] = wave_integer<int16_t>(value);
            break;
        case ZFI_DATA_INT:
            static_cast<int32_t *>(table)[i] = wave_integer<int32_t>(value);
            break;
        case ZFI_DATA_FLOAT:
            static_cast<float *>(table)[i] = static_cast<float>(value);
            break;
        case ZFI_DATA_DOUBLE:
            static_cast<double *>(table)[i] = value;
            break;
        }
    }
}

// ---- Files named in arguments ---------------------------------------------

FILE *zfi_open_input_file(zef_effect_t *effp, char const *filename, bool text_mode)
{
    zef_globals_t *globals = zef_get_globals();
    // A null name or - means stdin, which one user may claim; the recorded name appears in the
    // error given to the next. The caller may thus receive stdin itself, and text_mode has no
    // effect on it.
    if (!filename || !std::strcmp(filename, "-")) {
        if (globals->stdin_user) {
            zfi::fail(effp, "stdin already in use by `%s'", globals->stdin_user);
            return nullptr;
        }
        globals->stdin_user = effp->handler.name;
        return stdin;
    }
    FILE *file = std::fopen(filename, text_mode ? "r" : "rb");
    if (!file) {
        // Copied at once, before another call can change errno.
        int const error = errno;
        zfi::fail(effp, "couldn't open file %s: %s", filename, std::strerror(error));
    }
    return file;
}

// ---- Library set-up -------------------------------------------------------

// The effects side keeps one thing for the whole process: the FFT table
// cache. Both calls may be repeated.
int zfi_effects_init(void)
{
    // A negative length marks a cache that is not set up, so a repeated call leaves existing
    // tables alone.
    if (zfi_fft_len < 0)
        init_fft_cache();
    return ZEF_SUCCESS;
}

int zfi_effects_quit(void)
{
    // Skipped when the cache was never set up, so quitting without a prior init does nothing.
    if (zfi_fft_len >= 0)
        clear_fft_cache();
    return ZEF_SUCCESS;
}
