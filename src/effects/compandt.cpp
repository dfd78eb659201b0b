// compandt.cpp: parsing, rounding the corners of, showing and releasing the
// companders' transfer function.
#include "compandt.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// -20 log10 2^31: the level of one step of a 32-bit sample.
constexpr double compandt_minus_inf_dB = -186.63859731166835;
// Multiplying by this turns dB into the natural log of an amplitude ratio: -20 dB becomes about
// -2.3026, which is ln 0.1.
constexpr double compandt_dB_to_log = M_LN10 / 20;

char const *compandt_skip_space(char const *s)
{
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    return s;
}

// One number, blanks around it allowed, nothing else.
bool compandt_read_one(char const *text, double &value)
{
    char const *end;
    // Text left over after the number makes the value invalid, and end may be read only once
    // read_double has succeeded.
    return zfi::read_double(text, end, value) && !*compandt_skip_space(end) && std::isfinite(value);
}

// A level: one number or "-inf".
bool compandt_read_level(std::string const &text, double &value)
{
    char const *s = compandt_skip_space(text.c_str());
    if (!strncasecmp(s, "-inf", 4) && !*compandt_skip_space(s + 4)) {
        // A finite floor stands in for minus infinity, because the points are later subtracted and
        // divided to get slopes, which an infinite coordinate would turn into NaN.
        value = compandt_minus_inf_dB;
        return true;
    }
    return compandt_read_one(s, value);
}

// x is the input level and y the gain, meaning output minus input, not the output level. Both are
// in dB while parsing and in natural-log units once the output gain has been added.
struct compandt_point {
    double x, y;
};

} // namespace

char const zfi_compand_usage[] =
    "attack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2} [gain "
    "[initial-volume-dB [delay]]]\n"
    "\twhere {} means optional and repeatable and [] means optional.\n"
    "\tdB values are floating point or -inf'; times are in seconds.";

// Works in stages: split the text, turn pairs into (input, gain) points, add a lead-in and an end
// at 0 dB, drop points that are not corners, convert to logs, then lay out straight pieces and
// curves. Every failure returns before the allocation near the end.
bool zfi_compandt_parse(zef_effect_t const *effp, zfi_compandt_t &t, char const *points,
                        char const *gain) noexcept
{
    // The reset drops any segments pointer without freeing it, so t must not own segments when it
    // is passed in.
    t = {};
    // "knee:" before the points.
    double knee = 0;
    {
        char const *end;
        double k;
        // Only a number followed by a colon is a knee: "6:-70,-60,-20" gives a knee of 6, while
        // "-70,-60,-20" stops at a comma and leaves points where it was.
        if (zfi::read_double(points, end, k) && *compandt_skip_space(end) == ':' &&
            std::isfinite(k)) {
            knee = k;
            points = compandt_skip_space(end) + 1;
        }
    }
    // The lower bound also catches zero and negative knees. With a radius of 0 the start and end
    // of a corner curve would coincide, and its coefficients would be divided by zero.
    t.curve_dB = std::max(knee, 0.01);

    std::vector<std::string> values;
    {
        std::string item;
        for (char const *s = points;; ++s) {
            // The terminator closes the last item as well, so the list holds at least one entry
            // and the subtraction below cannot wrap. Empty items are kept, so they reach the
            // number reader instead of shifting the pairs.
            if (*s == ',' || !*s) {
                values.push_back(item);
                item.clear();
                if (!*s)
                    break;
            } else {
                item += *s;
            }
        }
    }
    size_t const commas = values.size() - 1;
    // An odd number of values means the first has no output of its own and maps to itself.
    // "-70,-60,-20" becomes input -70 with gain 0, then input -60 with output -20, a gain of 40
    // dB.
    bool const lone_first = commas % 2 == 0; // the first value is an input alone

    std::vector<compandt_point> pts;
    pts.push_back({}); // the lead-in, set below
    for (size_t i = 0; i < values.size();) {
        double in, out;
        if (!compandt_read_level(values[i], in))
            return zfi::fail(effp, "syntax error trying to read transfer function value"), false;
        if (i == 0 && lone_first) {
            out = in;
            i += 1;
        } else {
            if (i + 1 >= values.size() || !compandt_read_level(values[i + 1], out))
                return zfi::fail(effp, "syntax error trying to read transfer function value"),
                       false;
            i += 2;
        }
        if (in > 0 || out > 0)
            return zfi::fail(effp, "transfer function values are relative to maximum volume so "
                                   "can't exceed 0dB"),
                   false;
        // Equal inputs would make a vertical piece (an infinite slope).
        if (pts.size() > 1 && !(in > pts.back().x))
            return zfi::fail(effp, "transfer function input values must be strictly increasing"),
                   false;
        // Levels above 0 were refused and inputs strictly increase, so an input of exactly 0 can
        // only be the last point.
        pts.push_back({in, out - in});
    }
    // Unless the user gave a point at 0 dB, the curve ends there with no gain of its own, so full
    // scale gets just the output gain.
    if (pts.back().x != 0)
        pts.push_back({0, 0});

    if (gain) {
        if (!compandt_read_one(gain, t.outgain_dB))
            return zfi::fail(effp, "syntax error trying to read post-processing gain value"), false;
    }

    // The lead-in has the same gain as the first point, which makes the curve flat to its left and
    // turns the first point into a corner that can be rounded. With a first input of -70 and a
    // knee of 6 it starts at -82.
    pts[0] = {pts[1].x - 2 * t.curve_dB, pts[1].y};

    // Points between two pieces of equal slope are not corners.
    for (size_t i = 1; i + 1 < pts.size();) {
        double const g1 = (pts[i].y - pts[i - 1].y) / (pts[i].x - pts[i - 1].x);
        double const g2 = (pts[i + 1].y - pts[i].y) / (pts[i + 1].x - pts[i].x);
        // After an erase the next point has moved into position i, so i stays and the new
        // neighbours are compared. The lead-in and the end are never removed.
        if (g1 == g2)
            pts.erase(pts.begin() + static_cast<long>(i));
        else
            ++i;
    }

    // The output gain is in dB and must be added before the scaling.
    for (auto &p : pts) {
        p.y += t.outgain_dB;
        p.x *= compandt_dB_to_log;
        p.y *= compandt_dB_to_log;
    }

    // Straight pieces and the corner curves between them, then the end.
    size_t const m = pts.size() - 1; // index of the last point
    std::vector<zfi_compandt_segment> seg;
    seg.reserve(2 * m);
    double const radius = t.curve_dB * compandt_dB_to_log;
    compandt_point from = pts[0]; // start of the current straight piece
    // Each inner point adds two segments, the straight piece leading to it and the curve around
    // it. With the final piece and the end marker that makes 2 * m, the reserved size.
    for (size_t i = 1; i < m; ++i) {
        compandt_point const P = pts[i], N = pts[i + 1];
        double const dx1 = P.x - from.x, dy1 = P.y - from.y;
        double const dx2 = N.x - P.x, dy2 = N.y - P.y;
        seg.push_back({from.x, from.y, 0, dy1 / dx1});
        double const len1 = std::hypot(dx1, dy1), len2 = std::hypot(dx2, dy2);
        // The curve may use up the rest of the incoming piece but only half of the outgoing one,
        // which leaves the other half for the next corner. Curves therefore cannot overlap,
        // however wide the knee.
        double const r1 = std::min(radius, len1), r2 = std::min(radius, len2 / 2);
        compandt_point const S = {P.x - r1 * dx1 / len1, P.y - r1 * dy1 / len1};
        compandt_point const E = {P.x + r2 * dx2 / len2, P.y + r2 * dy2 / len2};
        // The curve has to pass through the centroid of its start, the corner and its end, which
        // pulls it off the corner point.
        compandt_point const G = {(S.x + P.x + E.x) / 3, (S.y + P.y + E.y) / 3};
        double const in1 = G.x - S.x, out1 = G.y - S.y;
        double const in2 = E.x - S.x, out2 = E.y - S.y;
        // Solves a*d*d + b*d, with d measured from S, for the curve through G and E. With S (0,0),
        // P (1,0) and E (2,1), G is (1,1/3), so a and b are both 1/6; at d = 2 that gives 1, which
        // is E.
        double const a = (out2 / in2 - out1 / in1) / (in2 - in1);
        seg.push_back({S.x, S.y, a, out1 / in1 - a * in1});
        from = E;
    }
    // The divisor stays positive, since a curve ends at the latest halfway to the next point.
    seg.push_back({from.x, from.y, 0, (pts[m].y - from.y) / (pts[m].x - from.x)});
    seg.push_back({pts[m].x, pts[m].y, 0, 0});
    // Without a corner the list is the lead-in and the end: the input floor
    // is then 0 dB, and the gain the same at every level.

    t.in_min_lin = std::exp(seg[1].x);
    t.out_min_lin = std::exp(seg[1].y);
    t.count = seg.size();
    // Plain memory instead of a vector, because the struct has to stay trivially copyable.
    // zfi_compandt_kill releases it.
    t.segments =
        static_cast<zfi_compandt_segment *>(zfi_malloc(seg.size() * sizeof(zfi_compandt_segment)));
    std::copy(seg.begin(), seg.end(), t.segments);
    return true;
}

bool zfi_compandt_show(zef_effect_t const *effp, zfi_compandt_t const &t, zef_plot_t plot) noexcept
{
    for (size_t i = 0; i < t.count; ++i) {
        zfi_compandt_segment const &s = t.segments[i];
        // The quadratic in dB: a has the unit 1/dB, the slope b none.
        zfi::debug(effp, "TF: %g %g %g %g", s.x / compandt_dB_to_log, s.y / compandt_dB_to_log,
                   s.a * compandt_dB_to_log, s.b);
    }
    if (plot == zef_plot_octave) {
        std::printf("%% GNU Octave file (may also work with MATLAB(R) )\n"
                    "in=linspace(-99.5,0,200);\n"
                    "out=[");
        // Steps of half a dB from -99.5 to 0 give 200 values, matching the linspace call printed
        // above. The lookup returns a gain, so its dB value is added to the input level to get the
        // output level.
        for (int i = -199; i <= 0; ++i) {
            double const in = i / 2.0;
            std::printf("%g ", in + 20 * std::log10(zfi_compandt(t, std::pow(10.0, in / 20))));
        }
        std::printf("];\n"
                    "plot(in,out)\n"
                    "title('ZeF effect: compand')\n"
                    "xlabel('Input level (dB)')\n"
                    "ylabel('Output level (dB)')\n"
                    "grid on\n"
                    "disp('Hit return to continue')\n"
                    "pause\n");
        std::fflush(stdout);
        return false;
    }
    if (plot == zef_plot_gnuplot) {
        std::printf("# gnuplot file\n"
                    "set title 'ZeF effect: compand'\n"
                    "set xlabel 'Input level (dB)'\n"
                    "set ylabel 'Output level (dB)'\n"
                    "set grid xtics ytics\n"
                    "set key off\n"
                    "plot '-' with lines\n");
        // gnuplot reads the pairs inline, and the "e" line printed after the loop ends the data.
        for (int i = -199; i <= 0; ++i) {
            double const in = i / 2.0;
            std::printf("%g %g\n", in,
                        in + 20 * std::log10(zfi_compandt(t, std::pow(10.0, in / 20))));
        }
        std::printf("e\n"
                    "pause -1 'Hit return to continue'\n");
        std::fflush(stdout);
        return false;
    }
    return true;
}

// After this the curve must not be evaluated, because the lookup computes count - 2 in unsigned
// arithmetic. Clearing the pointer keeps a repeated call from freeing the block twice.
void zfi_compandt_kill(zfi_compandt_t &t) noexcept
{
    zfi_free(t.segments);
    t.segments = nullptr;
    t.count = 0;
}

uint64_t zfi_compand_frames(zfi_compandt_t const &t, double const *attack, double const *decay,
                            double *volume, bool shared, unsigned channels, zef_sample_t const *in,
                            zef_sample_t *out, size_t frames) noexcept
{
    uint64_t clips = 0;
    constexpr double scale = 1.0 / 2147483648.0;
    if (shared) {
        // The envelope is worked on in a local copy and written back after the loop, so it carries
        // over to the next call.
        double vol = volume[0];
        double const at = attack[0], de = decay[0];
        size_t hint = 1;
        for (size_t f = 0; f < frames; ++f, in += channels, out += channels) {
            double level = 0;
            // All channels of the frame are read for the level before any output is written, which
            // the in-place use with out equal to in depends on.
            for (unsigned c = 0; c < channels; ++c)
                level = std::max(level, std::fabs(static_cast<double>(in[c])));
            zfi_compand_follow(vol, level * scale, at, de);
            double const g = zfi_compandt(t, vol, hint);
            for (unsigned c = 0; c < channels; ++c)
                out[c] = zfi_compand_round(in[c] * g, clips);
        }
        volume[0] = vol;
        return clips;
    }
    size_t hints[8] = {1, 1, 1, 1, 1, 1, 1, 1}; // shared by channels 8 apart
    for (size_t f = 0; f < frames; ++f, in += channels, out += channels) {
        for (unsigned c = 0; c < channels; ++c) {
            // attack, decay and volume need one entry per channel on this path, whereas the shared
            // path reads only the first. The volume entries are updated in place.
            zfi_compand_follow(volume[c], std::fabs(static_cast<double>(in[c])) * scale, attack[c],
                               decay[c]);
            out[c] = zfi_compand_round(in[c] * zfi_compandt(t, volume[c], hints[c & 7]), clips);
        }
    }
    return clips;
}
