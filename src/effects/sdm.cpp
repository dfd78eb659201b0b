// sdm.cpp: "sdm [-f filter] [-t order] [-n num] [-l latency]", the sigma-delta
// modulator. A chain of integrators with resonator feedback shapes the
// quantisation noise of a 1-bit quantiser out of the audio band; the loop
// filter comes from a table of designs for 2.8224 MHz and its multiples. An
// optional trellis search keeps several candidate bit sequences alive and
// commits each bit `latency` samples later, choosing the sequence that keeps
// the quantiser input smallest.
#include "sdm.h"

#include "effects_i.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

constexpr unsigned sdm_max_order = 8;
// The limit is the width of history_bits: 32 decisions are as many as a path can carry for
// comparison.
constexpr unsigned sdm_max_trellis_order = 32;
constexpr unsigned sdm_max_trellis_num = 32;
// A history buffer holds one bit per sample of latency, so 2048 samples take 256 bytes.
constexpr unsigned sdm_max_trellis_lat = 2048;

// One loop filter design. Weights from stage `order` onwards are zero, and so is g of the last
// stage, which has no later stage to take feedback from.
struct sdm_filter_t {
    double a[sdm_max_order]; // output weights of the integrator stages
    double g[sdm_max_order]; // resonator feedback weights
    unsigned order;
    unsigned rate; // the lowest sample rate the design is for
    char const *name;
    // A trellis_order of 0 leaves the search off unless the caller of sdm_init asks for it.
    unsigned trellis_order, trellis_num, trellis_lat; // defaults
};

// Searched in this order: the highest rate class first, so that a name or
// the default finds the design for the highest class the rate reaches.
sdm_filter_t const sdm_filters[] = {
    {{1.00323940832478, 0.354975562370606, 0.0564754047673194, 0.00399067228430322, 0, 0, 0, 0},
     {1.74071110561285e-05, 0, 0.000111672812199443, 0, 0, 0, 0, 0},
     4,
     11289600,
     "clans-4",
     0,
     0,
     0},
    {{0.86974639784096, 0.358080546314756, 0.0802654082306273, 0.00806528716282692, 0, 0, 0, 0},
     {1.74071110561285e-05, 0, 0.000111672812199443, 0, 0, 0, 0, 0},
     4,
     11289600,
     "sdm-4",
     0,
     0,
     0},
    {{1.10212073518628, 0.433447134954244, 0.0717865111532609, 0.00448367825425951,
      8.60861641068938e-05, 0, 0, 0},
     {0, 4.36651951230006e-05, 0, 0.000123660417994961, 0, 0, 0, 0},
     5,
     11289600,
     "clans-5",
     0,
     0,
     0},
    {{0.807768375734983, 0.316440095967511, 0.0738231738259889, 0.0101432044963374,
      0.000646658652275506, 0, 0, 0},
     {0, 4.36651951230006e-05, 0, 0.000123660417994961, 0, 0, 0, 0},
     5,
     11289600,
     "sdm-5",
     0,
     0,
     0},
    {{0.997000121097967, 0.346002867430604, 0.0574352078895161, 0.00496197900435677,
      0.00021631930133058, 3.4593800794791e-06, 0, 0},
     {8.57500543083848e-06, 0, 6.58398680532347e-05, 0, 0.000130939362595793, 0, 0, 0},
     6,
     11289600,
     "clans-6",
     0,
     0,
     0},
    {{0.808851952379691, 0.320414766828429, 0.0785858596284593, 0.0124781319607895,
      0.00121202847406105, 5.51622876557856e-05, 0, 0},
     {8.57500543083848e-06, 0, 6.58398680532347e-05, 0, 0.000130939362595793, 0, 0, 0},
     6,
     11289600,
     "sdm-6",
     0,
     0,
     0},
    {{1.10629931445134, 0.422135693734657, 0.0754595882135669, 0.00707164815703843,
      0.000353092575577382, 8.89662856104825e-06, 5.79674109824069e-08, 0},
     {0, 2.48046933669715e-05, 0, 8.28068362972358e-05, 0, 0.000135653594733585, 0, 0},
     7,
     11289600,
     "clans-7",
     0,
     0,
     0},
    {{0.782785077952658, 0.301888671316811, 0.0736594376027782, 0.0122068270909817,
      0.00136572694403914, 9.57806082134936e-05, 3.13239368043838e-06, 0},
     {0, 2.48046933669715e-05, 0, 8.28068362972358e-05, 0, 0.000135653594733585, 0, 0},
     7,
     11289600,
     "sdm-7",
     0,
     0,
     0},
    {{1.15188624720851, 0.545054196257555, 0.138703640845632, 0.0207076444822072,
      0.00185506614417771, 9.6340313561539e-05, 2.69174565706992e-06, 2.22594461751768e-08},
     {5.06749566262594e-06, 0, 4.15924517416912e-05, 0, 9.55783346944871e-05, 0,
      0.000138868728742641, 0},
     8,
     11289600,
     "clans-8",
     0,
     0,
     0},
    {{0.742329617949054, 0.272509195471757, 0.0641424039739473, 0.0105299412132258,
      0.00123178223428228, 9.94985029720342e-05, 5.13169547054423e-06, 1.2046641104102e-07},
     {5.06749566262594e-06, 0, 4.15924517416912e-05, 0, 9.55783346944871e-05, 0,
      0.000138868728742641, 0},
     8,
     11289600,
     "sdm-8",
     0,
     0,
     0},
    {{1.19985242167687, 0.539366678861047, 0.107433710905069, 0.00785649993434925, 0, 0, 0, 0},
     {6.96272321944526e-05, 0, 0.000446641365529834, 0, 0, 0, 0, 0},
     4,
     5644800,
     "clans-4",
     0,
     0,
     0},
    {{0.869935494013007, 0.35784475336919, 0.0800232187246903, 0.00795176796646842, 0, 0, 0, 0},
     {6.96272321944526e-05, 0, 0.000446641365529834, 0, 0, 0, 0, 0},
     4,
     5644800,
     "sdm-4",
     0,
     0,
     0},
    {{1.12849522129362, 0.502128177800632, 0.110084368682902, 0.0118635667860902,
      0.000471059243536326, 0, 0, 0},
     {0, 0.000174653153894942, 0, 0.00049458050438393, 0, 0, 0, 0},
     5,
     5644800,
     "clans-5",
     0,
     0,
     0},
    {{0.808016362125685, 0.316129639744972, 0.073483504794311, 0.0100377576971692,
      0.000620309683440734, 0, 0, 0},
     {0, 0.000174653153894942, 0, 0.00049458050438393, 0, 0, 0, 0},
     5,
     5644800,
     "sdm-5",
     0,
     0,
     0},
    {{1.1383980450863, 0.516338264778321, 0.120760874713903, 0.0153496744585395,
      0.00100733946588732, 2.18223963130981e-05, 0, 0},
     {3.42997276004814e-05, 0, 0.000263342132660038, 0, 0.000523688869916463, 0, 0, 0},
     6,
     5644800,
     "clans-6",
     0,
     0,
     0},
    {{0.809157514480151, 0.320038611545599, 0.0781955723892726, 0.0123074728674017,
      0.00118346416730106, 5.0430122489481e-05, 0, 0},
     {3.42997276004814e-05, 0, 0.000263342132660038, 0, 0.000523688869916463, 0, 0, 0},
     6,
     5644800,
     "sdm-6",
     0,
     0,
     0},
    {{0.898180853333862, 0.327985497323439, 0.0638803466871112, 0.00718262647412857,
      0.000451845004995476, 1.49685651672331e-05, 4.22554681245302e-08, 0},
     {0, 9.9216312376634e-05, 0, 0.000331199917300393, 0, 0.000542540771343282, 0, 0},
     7,
     5644800,
     "clans-7",
     0,
     0,
     0},
    {{0.783148010097334, 0.301437231238902, 0.0731891646224574, 0.0120314098366875,
      0.00132077937193861, 9.11181979169687e-05, 2.59895240306562e-06, 0},
     {0, 9.9216312376634e-05, 0, 0.000331199917300393, 0, 0.000542540771343282, 0, 0},
     7,
     5644800,
     "sdm-7",
     0,
     0,
     0},
    {{1.0447269805397, 0.462088167600438, 0.113484722685479, 0.0168939738398161,
      0.00155891676875336, 8.23864822188133e-05, 2.39690238375972e-06, -1.75063180618551e-09},
     {2.02698799324546e-05, 0, 0.000166362887238597, 0, 0.000382276797905696, 0,
      0.000555397776875272, 0},
     8,
     5644800,
     "clans-8",
     0,
     0,
     0},
    {{0.742763211426562, 0.271983157679393, 0.0636389361390464, 0.0103289230528372,
      0.00119045645863092, 9.25357160397986e-05, 4.64982367004083e-06, 8.1428026654784e-08},
     {2.02698799324546e-05, 0, 0.000166362887238597, 0, 0.000382276797905696, 0,
      0.000555397776875272, 0},
     8,
     5644800,
     "sdm-8",
     0,
     0,
     0},
    {{1.27879853057675, 0.611303913722028, 0.128497083869344, 0.0093666962142173, 0, 0, 0, 0},
     {0.000278489536971958, 0, 0.00178576750808173, 0, 0, 0, 0, 0},
     4,
     2822400,
     "clans-4",
     0,
     0,
     0},
    {{0.870691905361989, 0.356902669565715, 0.0790540396115068, 0.0074992217252051, 0, 0, 0, 0},
     {0.000278489536971958, 0, 0.00178576750808173, 0, 0, 0, 0, 0},
     4,
     2822400,
     "sdm-4",
     0,
     0,
     0},
    {{1.09979653514762, 0.48114995210603, 0.103481231987752, 0.0107520561970131,
      0.000308801118488355, 0, 0, 0},
     {0, 0.000698490600683106, 0, 0.00197734357803445, 0, 0, 0, 0},
     5,
     2822400,
     "clans-5",
     0,
     0,
     0},
    {{0.809008352716413, 0.314889441429587, 0.0721235639855639, 0.0096176901414033,
      0.0005167267470471, 0, 0, 0},
     {0, 0.000698490600683106, 0, 0.00197734357803445, 0, 0, 0, 0},
     5,
     2822400,
     "sdm-5",
     0,
     0,
     0},
    {{1.07903996429881, 0.481889508657128, 0.11296047041826, 0.0141786764681378,
      0.000890696638761455, 3.12209321540191e-06, 0, 0},
     {0.000137194204516672, 0, 0.00105309113432481, 0, 0.00209365847953595, 0, 0, 0},
     6,
     2822400,
     "clans-6",
     0,
     0,
     0},
    {{0.810379824203071, 0.318536209193388, 0.0766325098232035, 0.0116280270347611,
      0.00107113013239551, 3.23564051386283e-05, 0, 0},
     {0.000137194204516672, 0, 0.00105309113432481, 0, 0.00209365847953595, 0, 0, 0},
     6,
     2822400,
     "sdm-6",
     0,
     0,
     0},
    {{1.30828743581024, 0.614252690035661, 0.130284958810903, 0.013128099833149,
      0.000480497172614556, 1.28747977598542e-07, -1.01500259908072e-06, 0},
     {0, 0.000396825873999969, 0, 0.00132436089566069, 0, 0.00216898568341885, 0, 0},
     7,
     2822400,
     "clans-7",
     0,
     0,
     0},
    {{0.784599817960974, 0.299634346028983, 0.0713049276218066, 0.0113334107086916,
      0.00114497642818158, 7.33018502803093e-05, 6.80633400002018e-07, 0},
     {0, 0.000396825873999969, 0, 0.00132436089566069, 0, 0.00216898568341885, 0, 0},
     7,
     2822400,
     "sdm-7",
     0,
     0,
     0},
    {{1.18730059129261, 0.566733317291325, 0.140117339676942, 0.0187599862200771,
      0.00127685506908071, 8.76397405988154e-06, -1.90294986721073e-06, -7.39020160622772e-08},
     {8.10778762576884e-05, 0, 0.000665340842513387, 0, 0.00152852264942192, 0, 0.00222035724073886,
      0},
     8,
     2822400,
     "clans-8",
     0,
     0,
     0},
    {{0.744453769826547, 0.269850507860307, 0.0616093616071757, 0.00952771711245796,
      0.00102903114196526, 6.63758229311911e-05, 2.91124056073927e-06, -4.29323230577427e-08},
     {8.10778762576884e-05, 0, 0.000665340842513387, 0, 0.00152852264942192, 0, 0.00222035724073886,
      0},
     8,
     2822400,
     "sdm-8",
     0,
     0,
     0},
};

} // namespace

// ---- The modulator --------------------------------------------------------

struct sdm_node { // one candidate path
    // In trellis use, the feedback of the node's own decision is already included in stage 0;
    // without a trellis it is subtracted one step later.
    double integrators[sdm_max_order];
    // The sum of squared quantiser inputs along the path, measured relative to the cheapest path,
    // whose cost is taken off all survivors at the end of a step.
    double cost;           // never negative
    unsigned history_bits; // the path's recent decisions, newest in bit 0
    uint8_t delayed_bit;   // the decision leaving the path's delay line
    uint8_t hist_index;    // the path's history buffer
    uint8_t hist_taken;    // a child took over this node's buffer this step
    // Points into the other bank, so it is valid just for the step that made this node.
    sdm_node *parent;
    sdm_node *next_in_bucket;
};

// State of one modulator. Two banks of nodes alternate: a step reads the states in `bank`, writes
// the next ones into the other bank and then flips `bank`. A path has two children, hence twice
// sdm_max_trellis_num nodes per bank. Without a trellis just node 0 of each bank is in use. With
// one, each surviving path owns one entry of hist_bufs, and the numbers of the unowned entries lie
// on the free_hists stack.
struct sdm_t {
    sdm_node nodes[2][2 * sdm_max_trellis_num];
    sdm_node *paths[2][sdm_max_trellis_num]; // per bank, by ascending cost
    sdm_node *buckets[128];                  // children by their low 7 history bits
    uint8_t free_hists[2 * sdm_max_trellis_num];
    int free_top;
    unsigned order_mask; // 0: no trellis
    unsigned num_paths;
    unsigned latency;
    unsigned num_active;
    // The ring position written last; it is common to all history buffers because the paths
    // advance together.
    unsigned hist_pos;
    unsigned fed; // warming up: samples taken; draining: samples owed
    bool draining;
    int bank;
    sdm_filter_t const *filter;
    double prev_output; // without trellis: +1 or -1 (0 at first)
    uint64_t converge_failures;
    uint8_t hist_bufs[2 * sdm_max_trellis_num][sdm_max_trellis_lat / 8];
};

namespace {

// The feedback is +-1, so a steady full-scale input asks for a mean output of 0.5, roughly three
// +1 for each -1. This leaves the loop room to correct its error.
constexpr double sdm_input_scale = 0.5 / 2147483647; // full scale is +-0.5

// One step of the loop filter from state s into state d, fed back with y;
// returns the quantiser input.
template <unsigned N>
inline double sdm_filter_calc(double const *s, double *d, sdm_filter_t const *f, double x, double y)
{
    double const *a = f->a, *g = f->g;
    // The new state is built from the old one alone, so s and d must not overlap: in place, stage
    // k would add the already updated stage k - 1.
    d[0] = x + s[0] - g[0] * s[1] - y;
    double v = x + a[0] * d[0];
    for (unsigned k = 1; k + 1 < N; ++k) {
        d[k] = s[k] + s[k - 1] - g[k] * s[k + 1];
        v += a[k] * d[k];
    }
    // The last stage has no successor, so g[N - 1] is not read and s is not read past its end.
    d[N - 1] = s[N - 1] + s[N - 2];
    return v + a[N - 1] * d[N - 1];
}

// Plain modulation: filters once, then takes the sign of the quantiser input as the output and
// keeps it as feedback for the next call. With zero input from a fresh state, v is 0 and gives +1;
// the next call has stage 0 at -1, so v is -a[0] and the output -1.
template <unsigned N> inline zef_sample_t sdm_sample(sdm_t *p, double x)
{
    double const v =
        sdm_filter_calc<N>(p->nodes[p->bank][0].integrators, p->nodes[p->bank ^ 1][0].integrators,
                           p->filter, x, p->prev_output);
    p->bank ^= 1;
    // A positive zero counts as +1, which settles the very first sample of a silent input.
    if (!std::signbit(v)) {
        p->prev_output = 1;
        return ZEF_SAMPLE_MAX;
    }
    p->prev_output = -1;
    return -ZEF_SAMPLE_MAX;
}

inline unsigned sdm_get_bit(uint8_t const *buf, unsigned pos)
{
    // Bits are numbered from the low end of each byte: position 10 is bit 2 of byte 1.
    return buf[pos / 8] >> (pos % 8) & 1;
}

inline void sdm_put_bit(uint8_t *buf, unsigned pos, unsigned bit)
{
    uint8_t const m = static_cast<uint8_t>(1u << (pos % 8));
    buf[pos / 8] = static_cast<uint8_t>(bit ? buf[pos / 8] | m : buf[pos / 8] & ~m);
}

// One step of the search. It expands the active paths into twice as many children, finds the
// cheapest, keeps up to num_paths children that agree with it on the outgoing bit and have
// distinct histories, then hands the history buffers on. The return value is the outgoing bit;
// during warm-up the callers discard it.
template <unsigned N> zef_sample_t sdm_sample_trellis(sdm_t *p, double x)
{
    sdm_filter_t const *f = p->filter;
    int const pb = p->bank, cb = pb ^ 1;
    sdm_node *const *parents = p->paths[pb];
    unsigned const num_parents = p->num_active;
    unsigned const mask = p->order_mask;
    unsigned next_pos = p->hist_pos + 1;
    // The history buffers are rings of `latency` bits, so the position wraps there and not at the
    // buffer's full size.
    if (next_pos == p->latency)
        next_pos = 0;
    sdm_node *kids = p->nodes[cb];
    unsigned const num_kids = 2 * num_parents;
    double const a0 = f->a[0];

    // Expansion: each parent has a child for either decision.
    for (unsigned i = 0; i < num_parents; ++i) {
        sdm_node *n = parents[i];
        sdm_node *c0 = &kids[2 * i], *c1 = &kids[2 * i + 1];
        // The filter runs once per parent with no feedback. A decision changes stage 0 alone,
        // because the later stages read the old state, so both children can be derived from this
        // one result.
        double const v = sdm_filter_calc<N>(n->integrators, c0->integrators, f, x, 0);
        std::memcpy(c1->integrators, c0->integrators, N * sizeof(double));
        c0->integrators[0] += 1; // decision 0: output -1
        c1->integrators[0] -= 1; // decision 1: output +1
        // Stage 0 enters v with weight a0, so feedback of +-1 shifts v by exactly a0. With a0 =
        // 0.8 and v = 0.5, decision 0 costs 1.3 squared = 1.69 and decision 1 costs 0.3 squared =
        // 0.09.
        c0->cost = n->cost + (v + a0) * (v + a0);
        c1->cost = n->cost + (v - a0) * (v - a0);
        c0->history_bits = (n->history_bits << 1) & mask;
        c1->history_bits = ((n->history_bits << 1) | 1) & mask;
        // The children carry the bit that leaves in this step. It must be copied before the
        // parent's field is reloaded below.
        c0->delayed_bit = c1->delayed_bit = n->delayed_bit;
        c0->hist_index = c1->hist_index = n->hist_index;
        c0->parent = c1->parent = n;
        n->hist_taken = 0;
        // The slot at next_pos holds the oldest decision in the ring. It is read here, before a
        // survivor overwrites the slot, and parked in the parent until the survivors pick it up
        // for the next step.
        n->delayed_bit = static_cast<uint8_t>(sdm_get_bit(p->hist_bufs[n->hist_index], next_pos));
    }

    sdm_node *best = &kids[0];
    for (unsigned i = 0; i < num_kids; ++i) {
        // Clears just the buckets this step can touch. This has to be finished for all children
        // before the first one is inserted.
        p->buckets[kids[i].history_bits & 127] = nullptr;
        if (kids[i].cost < best->cost)
            best = &kids[i];
    }

    // Selection: the cheapest distinct histories that agree with the best
    // path on the bit about to be committed.
    sdm_node **list = p->paths[cb];
    // Kept in step with `list`, in ascending order; the two arrays must be shifted together.
    double costs[sdm_max_trellis_num]; // list[i]->cost, at hand
    unsigned len = 0;
    unsigned const cap = p->num_paths;
    // The bit leaving now is taken from the cheapest child. A path with the other bit would
    // continue a stream that was not the one put out, so it is dropped whatever its cost.
    uint8_t const keep_bit = best->delayed_bit;
    for (unsigned k = 0; k < num_kids; ++k) {
        sdm_node *c = &kids[k];
        double const cost = c->cost;
        if (c->delayed_bit != keep_bit)
            continue;
        // With a full list, a child no cheaper than the last entry cannot enter, which saves the
        // history lookup.
        if (len == cap && costs[len - 1] <= cost)
            continue;
        // Seven bits choose the bucket, but histories can be up to 32 bits long, so the chain is
        // compared on the full value.
        sdm_node **bucket = &p->buckets[c->history_bits & 127];
        sdm_node *old = *bucket;
        while (old && old->history_bits != c->history_bits)
            old = old->next_in_bucket;
        unsigned i = 0, j;
        // Two children with the same history: the cheaper one stays, and on a tie the earlier one.
        // Parents have distinct histories and the shift drops just the top bit, so no more than
        // two children can meet. With order 3, parents 001 and 101 both lead to 010 and 011. That
        // is why the chain can keep pointing at the old child after it has been replaced.
        if (old) {
            if (!(cost < old->cost))
                continue;
            while (i < len && costs[i] < cost)
                ++i;
            if (i == len)
                continue;
            // Entries from i up to the old child's place move down by one, which overwrites the
            // old child and leaves the length unchanged.
            j = i;
            while (j < len && list[j] != old)
                ++j;
            if (j == len) // the old child had left the list: so does the last entry
                j = len - 1;
        } else {
            // The child stays in its bucket even if cheaper ones push it off the list later; the
            // lookup above allows for that.
            c->next_in_bucket = *bucket;
            *bucket = c;
            while (i < len && costs[i] <= cost)
                ++i;
            // Below the cap the list grows by one; at the cap the last and dearest entry falls
            // off.
            j = len < cap ? len++ : len - 1;
        }
        for (; j > i; --j) { // make room at i
            list[j] = list[j - 1];
            costs[j] = costs[j - 1];
        }
        list[i] = c;
        costs[i] = cost;
    }

    // All entries of the list agree on this bit. It must be read before the loop below replaces
    // delayed_bit.
    zef_sample_t const out = list[0]->delayed_bit ? ZEF_SAMPLE_MAX : -ZEF_SAMPLE_MAX;

    // The survivors take over (or copy) their parents' history buffers.
    double const base = list[0]->cost;
    // Rounded up to whole bytes: a latency of 100 takes 13.
    size_t const hist_bytes = (p->latency + 7) / 8;
    for (unsigned k = 0; k < len; ++k) {
        sdm_node *c = list[k];
        sdm_node *par = c->parent;
        // The first surviving child takes the parent's buffer without copying; a second one needs
        // its own.
        if (!par->hist_taken) {
            par->hist_taken = 1;
            c->hist_index = par->hist_index;
        } else {
            // The stack cannot run empty here. It starts with 2 * num_paths buffers and no more
            // than num_paths are owned when a step begins, so at least num_paths are free.
            c->hist_index = p->free_hists[--p->free_top];
            // The first child may already have written its decision at next_pos. That does no
            // harm, because this child writes its own bit to the same position below.
            std::memcpy(p->hist_bufs[c->hist_index], p->hist_bufs[par->hist_index], hist_bytes);
        }
        // Loads the bit that the children of this node will carry in the next step.
        c->delayed_bit = par->delayed_bit;
        // Just the differences between costs matter. Taking off the lowest keeps the sums from
        // growing with the length of the stream and leaves the best path at 0.
        c->cost -= base;
        sdm_put_bit(p->hist_bufs[c->hist_index], next_pos, c->history_bits & 1);
    }
    // Buffers of parents without surviving children go back on the stack. This comes after the
    // loop above, since hist_taken is not final before it ends.
    for (unsigned i = 0; i < num_parents; ++i)
        if (!parents[i]->hist_taken)
            p->free_hists[p->free_top++] = parents[i]->hist_index;
    // Counts the steps in which the set of paths shrank, because too few children agreed with the
    // best one or had distinct histories; sdm_close reports the total.
    if (len < num_parents)
        ++p->converge_failures;

    p->num_active = len;
    p->hist_pos = next_pos;
    p->bank = cb;
    return out;
}

// Processes a block of n samples. Without a trellis each sample gives one output at once. With a
// trellis, a null ibuf means draining, and otherwise the first `latency` samples of the stream
// only fill the search.
template <unsigned N>
void sdm_run(sdm_t *p, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t n, size_t &produced)
{
    size_t i = 0;
    if (!p->order_mask) {
        for (; i < n; ++i)
            obuf[i] = sdm_sample<N>(p, ibuf[i] * sdm_input_scale);
        produced = n;
        return;
    }
    if (!ibuf) { // draining: zeros
        for (; i < n; ++i)
            obuf[i] = sdm_sample_trellis<N>(p, 0);
        produced = n;
        return;
    }
    // `fed` carries the warm-up across blocks. With a latency of 1024, a first block of 1500
    // samples yields 476 outputs, and later blocks yield as many as they take.
    for (; i < n && p->fed < p->latency; ++i, ++p->fed)
        sdm_sample_trellis<N>(p, ibuf[i] * sdm_input_scale);
    size_t o = 0;
    for (; i < n; ++i)
        obuf[o++] = sdm_sample_trellis<N>(p, ibuf[i] * sdm_input_scale);
    produced = o;
}

// Advances the search with zero input and discards the outputs, for streams that end before
// warm-up is complete.
template <unsigned N> void sdm_idle(sdm_t *p, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        sdm_sample_trellis<N>(p, 0);
}

// The two entry points for one filter order. The order is a template argument so that the filter
// loops have a fixed length; the choice is made once per block instead of per sample.
struct sdm_kernels {
    void (*run)(sdm_t *, zef_sample_t const *, zef_sample_t *, size_t, size_t &);
    void (*idle)(sdm_t *, unsigned);
};

template <unsigned N> constexpr sdm_kernels sdm_kernels_of{sdm_run<N>, sdm_idle<N>};

sdm_kernels const &sdm_kernels_for(unsigned order)
{
    switch (order) {
    case 4:
        return sdm_kernels_of<4>;
    case 5:
        return sdm_kernels_of<5>;
    case 6:
        return sdm_kernels_of<6>;
    case 7:
        return sdm_kernels_of<7>;
    // The designs have orders 4 to 8, so this stands for 8. A design of another order needs a case
    // of its own here.
    default:
        return sdm_kernels_of<8>;
    }
}

} // namespace

// Checks the limits, picks the design, then sets up the search if an order is given by the caller
// or by the design. The result belongs to the caller, who hands it to sdm_close.
sdm_t *sdm_init(char const *filter_name, unsigned rate, unsigned trellis_order,
                unsigned trellis_num, unsigned trellis_latency)
{
    if (trellis_order > sdm_max_trellis_order) {
        zfi_message(1, "sdm", "trellis order too high (max %d)", int(sdm_max_trellis_order));
        return nullptr;
    }
    if (trellis_num > sdm_max_trellis_num) {
        zfi_message(1, "sdm", "trellis size too high (max %d)", int(sdm_max_trellis_num));
        return nullptr;
    }
    if (trellis_latency > sdm_max_trellis_lat) {
        zfi_message(1, "sdm", "trellis latency too high (max %d)", int(sdm_max_trellis_lat));
        return nullptr;
    }
    sdm_filter_t const *filter = nullptr;
    // The first match wins, so the order of the table matters: with no name, a rate of 6000000
    // skips the 11289600 designs and gets "clans-4" for 5644800.
    for (sdm_filter_t const &f : sdm_filters) {
        if (f.rate <= rate && (!filter_name || !std::strcmp(f.name, filter_name))) {
            filter = &f;
            break;
        }
    }
    if (!filter) {
        // The lowest rate a filter (of that name) serves.
        unsigned lowest = 0;
        for (sdm_filter_t const &f : sdm_filters)
            if ((!filter_name || !std::strcmp(f.name, filter_name)) && (!lowest || f.rate < lowest))
                lowest = f.rate;
        // No entry matched at any rate, so the name is unknown. Without a name each entry matches,
        // so filter_name is not null here.
        if (!lowest)
            zfi_message(1, "sdm", "invalid filter name `%s'", filter_name);
        else if (filter_name)
            zfi_message(1, "sdm", "filter `%s' needs a rate of at least %u Hz, not %u Hz",
                        filter_name, lowest, rate);
        else
            zfi_message(1, "sdm", "no filter for a rate of %u Hz (the lowest served is %u Hz)",
                        rate, lowest);
        return nullptr;
    }

    auto p = std::make_unique<sdm_t>(); // zeroed
    p->filter = filter;
    unsigned const order = trellis_order ? trellis_order : filter->trellis_order;
    // Without a trellis order_mask stays 0, which the other functions take as the sign for plain
    // modulation. The zeroed integrators and prev_output are a complete starting state, and any
    // trellis size or latency given is ignored.
    if (!order)
        return p.release();
    // The caller's value comes first, then the design's, then 8.
    unsigned const n = trellis_num ? trellis_num : filter->trellis_num ? filter->trellis_num : 8;
    p->num_paths = n;
    // Twice as many buffers as paths, so that survivors can be given copies before the buffers of
    // dropped parents come back.
    for (unsigned i = 0; i < 2 * n; ++i)
        p->free_hists[i] = static_cast<uint8_t>(i);
    p->free_top = static_cast<int>(2 * n);
    p->latency = trellis_latency       ? trellis_latency
                 : filter->trellis_lat ? filter->trellis_lat
                                       : 1024;
    // Keeps the low `order` bits: order 5 gives 31. A shift by the full 32 bits would be
    // undefined, hence the separate case.
    p->order_mask = order >= 32 ? ~0u : (1u << order) - 1;
    // The search starts from a single path with zero state and cost that owns one buffer. It can
    // double in each step until num_paths is reached.
    sdm_node *start = &p->nodes[0][0];
    start->hist_index = p->free_hists[--p->free_top];
    p->paths[0][0] = start;
    p->num_active = 1;
    return p.release();
}

int sdm_process(sdm_t *p, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *ilen, size_t *olen)
{
    // n has to be fixed before the call below, since *olen is overwritten there with the number of
    // samples produced.
    size_t const n = std::min(*ilen, *olen);
    *ilen = n;
    sdm_kernels_for(p->filter->order).run(p, ibuf, obuf, n, *olen);
    return ZEF_SUCCESS;
}

int sdm_drain(sdm_t *p, zef_sample_t *obuf, size_t *olen)
{
    // Plain modulation holds nothing back.
    if (!p->order_mask) {
        *olen = 0;
        return ZEF_SUCCESS;
    }
    sdm_kernels const &k = sdm_kernels_for(p->filter->order);
    // Done once, on the first call. For 300 samples at a latency of 1024, 724 zeros are pushed
    // through and 300 outputs remain owed. Later calls find `fed` lowered by what they have
    // delivered and must not pad again.
    if (!p->draining) {
        // Input shorter than the latency: push it through the delay line.
        if (p->fed < p->latency)
            k.idle(p, p->latency - p->fed);
        p->draining = true;
    }
    // `fed` now counts down, so the total output equals the total input however small the caller's
    // buffers are. When nothing is owed, *olen becomes 0.
    size_t const count = std::min<size_t>(p->fed, *olen);
    p->fed -= static_cast<unsigned>(count);
    k.run(p, nullptr, obuf, count, *olen);
    return ZEF_SUCCESS;
}

// Accepts null, which lets sdm_stop run for an instance whose start failed.
void sdm_close(sdm_t *p)
{
    if (!p)
        return;
    if (p->converge_failures)
        zfi_message(2, "sdm", "failed to converge %lld times",
                    static_cast<long long>(p->converge_failures));
    delete p;
}

// ---- The sdm effect -------------------------------------------------------

namespace {

struct sdm_priv {      // copied into each channel's instance
    sdm_t *sdm;        // this instance's modulator
    char *filter_name; // a copy of -f's argument, shared by the instances
    unsigned trellis_order, trellis_num, trellis_lat; // 0: the default
};
// The instances are made by copying the bytes of this struct, so it must not gain members with
// constructors or ownership of their own.
static_assert(std::is_trivially_copyable_v<sdm_priv>);

int sdm_kill(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<sdm_priv>(effp);
    zfi_free(p.filter_name);
    p.filter_name = nullptr;
    return ZEF_SUCCESS;
}

// The settings are not kept after a failure (and kill is not called).
int sdm_bad_usage(zef_effect_t *effp)
{
    sdm_kill(effp);
    return zfi_usage(effp);
}

int sdm_getopts(zef_effect_t *effp, int argc, char **argv) noexcept
{
    auto &p = zfi::priv<sdm_priv>(effp);
    zfi_getopt_t state;
    zfi_getopt_init(argc, argv, "+f:t:n:l:", nullptr, 0, 1, &state);
    for (int c; (c = zfi_getopt(&state)) != -1;) {
        switch (c) {
        case 'f':
            // A repeated -f replaces the earlier name, which has to be freed first.
            zfi_free(p.filter_name);
            p.filter_name = zfi_strdup(state.arg);
            break;
        case 't':
            // The lower bounds of 3, 4 and 100 are enforced by this command line; sdm_init itself
            // checks just the upper limits.
            if (!zfi::option_number(effp, state.arg, "p->trellis_order", 3, 32, p.trellis_order))
                return sdm_bad_usage(effp);
            break;
        case 'n':
            if (!zfi::option_number(effp, state.arg, "p->trellis_num", 4, 32, p.trellis_num))
                return sdm_bad_usage(effp);
            break;
        case 'l':
            if (!zfi::option_number(effp, state.arg, "p->trellis_lat", 100, 2048, p.trellis_lat))
                return sdm_bad_usage(effp);
            break;
        default:
            zfi::fail(effp, "invalid option `-%c'", state.opt);
            return sdm_bad_usage(effp);
        }
    }
    if (state.ind != argc)
        return sdm_bad_usage(effp);
    return ZEF_SUCCESS;
}

// Creates the modulator here and not in getopts, so that each instance has its own state even
// though the settings are shared copies.
int sdm_start(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<sdm_priv>(effp);
    double const rate = effp->in_signal.rate;
    // Converting a double outside the range of unsigned is undefined. Such rates, and NaN, become
    // 0, which no design serves, so sdm_init reports the failure.
    unsigned const r = rate >= 0 && rate < 4294967296.0 ? static_cast<unsigned>(rate) : 0;
    p.sdm = sdm_init(p.filter_name, r, p.trellis_order, p.trellis_num, p.trellis_lat);
    if (!p.sdm)
        return ZEF_EOF;
    effp->out_signal.precision = 1;
    return ZEF_SUCCESS;
}

int sdm_flow(zef_effect_t *effp, zef_sample_t const *ibuf, zef_sample_t *obuf, size_t *isamp,
             size_t *osamp) noexcept
{
    return sdm_process(zfi::priv<sdm_priv>(effp).sdm, ibuf, obuf, isamp, osamp);
}

int sdm_effect_drain(zef_effect_t *effp, zef_sample_t *obuf, size_t *osamp) noexcept
{
    return sdm_drain(zfi::priv<sdm_priv>(effp).sdm, obuf, osamp);
}

// Frees the modulator but keeps filter_name, which belongs to the settings and is released by
// sdm_kill.
int sdm_stop(zef_effect_t *effp) noexcept
{
    auto &p = zfi::priv<sdm_priv>(effp);
    sdm_close(p.sdm);
    p.sdm = nullptr;
    return ZEF_SUCCESS;
}

char const sdm_usage[] = "[-f filter] [-t order] [-n num] [-l latency]\n"
                         "  -f       Noise-shaping filter\n"
                         "           Advanced options:\n"
                         "  -t       Override trellis order\n"
                         "  -n       Override number of trellis paths\n"
                         "  -l       Override trellis latency";

zef_effect_handler_t const sdm_handler = {
    .name = "sdm",
    .usage = sdm_usage,
    .flags = ZEF_EFF_PRECISION,
    .getopts = sdm_getopts,
    .start = sdm_start,
    .flow = sdm_flow,
    .drain = sdm_effect_drain,
    .stop = sdm_stop,
    .kill = sdm_kill,
    .priv_size = sizeof(sdm_priv),
};

} // namespace

zef_effect_handler_t const *zfi_sdm_effect_fn(void) { return &sdm_handler; }
