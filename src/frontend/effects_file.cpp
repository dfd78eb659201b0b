// effects_file.cpp: the effects file (--effects-file): one effects chain per
// line, or several separated by ":", in the words of the command line.
#include "frontend.h"

#include <cerrno>

namespace zfe {

// Drops the chains held so far and rebuilds them from the file, one line at a time: split into
// words, check the first word, pass all to parse_effects. A line that leaves effects in the
// current chain closes it and opens an empty one. Open, read and lookup failures end the program.
void read_user_effects(char const *filename)
{
    delete_eff_chains();
    add_eff_chain();
    FILE *fp = std::fopen(filename, "r");
    if (!fp) {
        zfi::fail("zef", "Cannot open effects file `%s': %s", filename, std::strerror(errno));
        exit_program(1);
    }
    zfi::report("zef", "Reading effects from file `%s'", filename);
    bool last_was_colon = false;
    std::string line;
    for (;;) {
        line.clear();
        int c;
        while ((c = std::getc(fp)) != EOF && c != '\n' && c != '\0')
            line += static_cast<char>(c);
        // A read error also yields EOF, so ferror keeps it from passing as a normal end.
        if (c == EOF && line.empty() && !std::ferror(fp))
            break; // the end, after a complete line
        // Reached by a NUL byte, a read error or a last line lacking its newline. errno is saved
        // first because fclose may change it.
        if (c != '\n') {
            int const e = errno;
            bool const bad = std::ferror(fp);
            std::fclose(fp);
            if (bad)
                zfi::fail("zef", "Error reading effects file `%s': %s", filename, std::strerror(e));
            else
                zfi::fail("zef", "Error reading effects file `%s' (not a text file?)", filename);
            exit_program(1);
        }
        std::vector<char *> args = strtoargv(line.data());
        if (args.empty())
            continue;
        last_was_colon = args.size() == 1 && !std::strcmp(args[0], ":");
        if (!zef_find_effect(args[0]) && !is_pseudo_effect(args[0]) && std::strcmp(args[0], ":")) {
            std::fclose(fp);
            zfi::fail("zef", "Cannot find an effect called `%s'.", args[0]);
            exit_program(1);
        }
        parse_effects(static_cast<int>(args.size()), args.data(), 0);
        if (!user_effargs[eff_chain_count].empty()) {
            ++eff_chain_count;
            add_eff_chain();
        }
    }
    std::fclose(fp);
    // The empty chain opened after the last effects line is dropped, unless a final ":" asked for
    // it or the file gave no chain at all.
    if (last_was_colon || eff_chain_count == 0)
        ++eff_chain_count;
    else
        user_effargs.pop_back();
}

} // namespace zfe
