// The registries as built: every name of every handler and effect is its
// own (looking a name up finds the record that carries it, not another that
// shadows it), and each handler's write list is a well-formed list of
// encodings and sizes that the library knows the precision of.
#include "zfi.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::vector<zef_format_handler_t const *> format_handlers()
{
    std::vector<zef_format_handler_t const *> v;
    for (zef_format_tab_t const *t = zef_get_format_fns(); t->fn; ++t)
        v.push_back(t->fn());
    return v;
}

TEST(FormatRegistry, EveryNameFindsItsOwnHandler)
{
    std::map<std::string, std::string> owner; // name -> principal name
    for (auto const *h : format_handlers()) {
        ASSERT_NE(h->names, nullptr);
        ASSERT_NE(h->names[0], nullptr);
        for (char const *const *n = h->names; *n; ++n) {
            auto const [it, fresh] = owner.emplace(*n, h->names[0]);
            EXPECT_TRUE(fresh) << "`" << *n << "' names both " << it->second << " and "
                               << h->names[0];
            EXPECT_EQ(zef_find_format(*n, false), h) << *n;
        }
    }
}

TEST(FormatRegistry, WriteListsHoldKnownEncodingsAndSizes)
{
    for (auto const *h : format_handlers()) {
        char const *name = h->names[0];
        if (!h->write_formats)
            continue;
        EXPECT_TRUE(h->startwrite || h->write) << name << " lists encodings it cannot write";
        EXPECT_NE(h->write_formats[0], 0u) << name << ": an empty write list";
        for (unsigned const *p = h->write_formats; *p;) {
            unsigned const e = *p++;
            ASSERT_LT(e, unsigned{ZEF_ENCODINGS}) << name;
            auto const enc = static_cast<zef_encoding_t>(e);
            // MPEG audio has no size: its handler sets the precision itself.
            if (!*p && enc != ZEF_ENCODING_MPEG) {
                EXPECT_NE(zef_precision(enc, 0), 0u)
                    << name << ": " << zef_get_encodings_info()[e].name << " needs a size";
            }
            for (; *p; ++p)
                EXPECT_NE(zef_precision(enc, *p), 0u)
                    << name << ": " << zef_get_encodings_info()[e].name << " at " << *p << " bits";
            ++p;
        }
    }
}

TEST(EffectRegistry, EveryNameFindsItsOwnEffect)
{
    std::map<std::string, int> seen;
    for (zef_effect_fn_t const *fn = zef_get_effect_fns(); *fn; ++fn) {
        zef_effect_handler_t const *h = (*fn)();
        ASSERT_NE(h, nullptr);
        if (!h->name || !*h->name)
            continue; // an engine other effects use, not one a user names
        EXPECT_EQ(++seen[h->name], 1) << "`" << h->name << "' is registered twice";
        zef_effect_handler_t const *found = zef_find_effect(h->name);
        ASSERT_NE(found, nullptr) << h->name;
        EXPECT_STREQ(found->name, h->name);
        EXPECT_EQ(found->flags, h->flags) << h->name;
    }
    EXPECT_FALSE(seen.empty());
}

} // namespace
