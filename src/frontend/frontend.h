// frontend.h: the state and the pieces of the zef program shared between its
// source files (entry and run sequence, options, help and listings, combiner
// and output stage, chain assembly, default device, status line).
#pragma once

#include "zfi_frontend.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Every message of the program is raised under the program's own name,
// whichever of its source files raises it: zfi::fail("zef", ...).

namespace zfe {

enum zef_mode_t { zef_mode_zef = 0, zef_mode_play = 1, zef_mode_rec = 2, zef_mode_zefi = 3 };

enum combine_method_t {
    combine_sequence = 0,
    combine_concatenate = 1,
    combine_mix = 2,
    combine_mix_power = 3,
    combine_merge = 4,
    combine_multiply = 5,
    combine_default = 6,
};

enum rg_mode_t { rg_off = 0, rg_track = 1, rg_album = 2, rg_default = 3 };

enum output_method_t { output_single, output_multiple };

struct file_entry {
    std::string filename;
    bool has_filetype = false;
    std::string filetype;
    zef_signalinfo_t signal{};
    zef_encodinginfo_t encoding{};
    double volume = HUGE_VAL;
    double replay_gain = HUGE_VAL;
    zef_oob_t oob{};
    bool no_glob = false;
    zef_format_t *ft = nullptr;
    uint64_t volume_clips = 0;
    uint64_t input_clips = 0; // clips counted by the input stream, once it is closed,
    std::string input_name;   // and the name it reported them under;
    zef_oob_t input_oob{};    // its comments, instrument and loops
    int replay_gain_mode = rg_off;

    file_entry() { zef_init_encodinginfo(&encoding); }
    file_entry(file_entry const &other);
    file_entry &operator=(file_entry const &) = delete;
    ~file_entry()
    {
        zef_delete_comments(&oob.comments);
        zef_delete_comments(&input_oob.comments);
    }
    char const *type() const { return has_filetype ? filetype.c_str() : nullptr; }
    // The entry holds nothing but what a fresh one holds (apart from the name).
    bool is_fresh() const;
};

// One effect as written by the user: its name and arguments.
struct eff_args {
    std::string name;
    std::vector<std::string> argv;
};

// ---- Program state ---------------------------------------------------------

extern char const *myname;
extern int zef_mode;
extern std::vector<std::unique_ptr<file_entry>> files; // the last one is the output
extern size_t input_count;
extern int combine_method;
extern bool is_player;
extern size_t current_input;
extern bool input_eof, output_eof;
extern volatile int user_abort, user_skip;
extern bool success;
extern bool very_first_effchain;
extern int replay_gain_mode;
extern int show_progress;
extern int output_method;
extern size_t output_count;
extern uint64_t mixing_clips;
extern bool stdin_is_a_tty;
extern bool reported_zef_opts;
extern bool uservolume;
extern bool no_dither;
extern bool is_guarded, do_guarded_norm;
extern bool has_norm_level;
extern std::string norm_level;
extern bool has_play_rate_arg;
extern std::string play_rate_arg;
extern bool has_effects_filename;
extern std::string effects_filename;
extern int no_clobber;
extern int interactive;
// A read or write of audio data failed, or the chain could not flow at
// all: the run ends with status 2.
extern bool io_failed;

// ---- Combiner and output stage --------------------------------------------

extern zef_signalinfo_t combiner_signal;
extern zef_encodinginfo_t combiner_encoding;
extern zef_signalinfo_t ofile_signal_options;
extern zef_encodinginfo_t ofile_encoding_options;
extern uint64_t read_wide_samples, input_wide_samples, output_samples;
extern zef_sample_t omax[2], omin[2];

inline file_entry *ofile() { return files.back().get(); }

zef_effect_handler_t const *input_combiner_effect_fn();
zef_effect_handler_t const *output_effect_fn();
bool is_serial(int method);
bool is_parallel(int method);
void calculate_combiner_signal_parameters();
void calculate_output_signal_parameters();

// ---- Effects chains ---------------------------------------------------------

extern std::vector<std::vector<eff_args>> user_effargs; // per chain
extern size_t eff_chain_count;                          // chains in use
extern size_t current_eff_chain;
// An effect instance not handed to a library chain: deleting it kills its
// settings and frees its private area and record.
struct effect_discarder {
    void operator()(zef_effect_t *effp) const;
};
using pending_effect = std::unique_ptr<zef_effect_t, effect_discarder>;

extern std::vector<pending_effect> user_efftab; // instances of the running chain
extern zef_effects_chain_t *effects_chain;
extern zef_effect_t *save_output_eff;

void add_eff_chain();
void free_eff_chain();
void delete_eff_chains();
bool is_pseudo_effect(std::string const &name);
// Reads effect words from argv[first] on into the chains.
void parse_effects(int argc, char *const *argv, int first);
size_t nuser_effects(size_t chain);
void create_user_effects();
void add_effects();
// On the first chain: a leading trim becomes a seek of the input.
void optimize_trim();
void delete_user_effects();

// ---- Options ----------------------------------------------------------------

// Leaves the scanner at the first effect argument: its index is returned.
int parse_options_and_filenames(int argc, char **argv);
std::vector<char *> strtoargv(char *text);

// ---- Help, listings, effects file -------------------------------------------

// The usage text after the message (a usage error: status 1), or alone
// (status 0).
[[noreturn]] void usage(char const *message);
void display_ZeF_version(FILE *file);
void display_supported_formats();
void display_supported_effects();
// --help-effect and --help-format: one by name, or "all".
[[noreturn]] void help_effect(char const *name);
[[noreturn]] void help_format(char const *name);
// Replaces the chains by those of the file.
void read_user_effects(char const *filename);

// ---- Default device ---------------------------------------------------------

// Fills in the device type when absent; returns the device name or nullptr.
char const *set_default_device(file_entry &entry);
char const *device_name(char const *type);

// ---- Status line, interrupts, overwrite check ------------------------------

int update_status(bool all_done, void *client_data);
char const *str_time(double seconds);
// The information block about a stream (standard error; standard output for
// the information personality).
void display_file_info(zef_format_t const *ft, file_entry const *f, bool full);
// The information personality: its exit status.
int zefi(int argc, char **argv);
void sigint(int s);
bool overwrite_permitted(char const *filename);
void setup_interactive();
void restore_terminal();

// ---- Output names -----------------------------------------------------------

// Expands a numbered output name: "%n" is the count in two digits, "%Dn" in D
// digits (D 1 to 9), "%" and any other character is that character (also
// after a width: "%3x" is "x"), a trailing "%" stays; without a count in the name it goes before
// the last
// "." of the final path component (or at the end), in three digits.
std::string expand_output_name(std::string const &name, unsigned long count);

// Exit through the clean-up.
[[noreturn]] void exit_program(int status);

// Closes an input stream (if open) and keeps its clip count. A program or URL
// input whose child failed is an input failure: sets io_failed, returns false.
bool close_input(file_entry *f);

} // namespace zfe
