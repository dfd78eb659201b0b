// case_name.h: a parameterised test's case label made fit for a test name
// (every character but letters and digits becomes '_'), and a name
// generator for suites whose parameters carry their label.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <concepts>
#include <string>
#include <type_traits>

namespace test_support {

inline std::string case_name(std::string n)
{
    for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

// A parameter's label: the members that tell cases apart (name, effect,
// type, sweep, arguments, rates, quality, channels), followed by the case's
// index, which keeps the names unique. Names are readable and the same in every build (never the
// bytes of the parameter).
inline std::string format_number(double v)
{
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

template <class P> std::string param_label(P const &p, size_t index)
{
    if constexpr (std::is_arithmetic_v<P>) {
        return format_number(static_cast<double>(p));
    } else {
        std::string l;
        auto add = [&l](std::string const &part) {
            if (!part.empty())
                l += (l.empty() ? "" : "_") + part;
        };
        if constexpr (requires { std::string(p.name); })
            add(p.name);
        if constexpr (requires { std::string(p.effect); })
            add(p.effect);
        if constexpr (requires { std::string(p.type); })
            add(p.type ? p.type : "");
        else if constexpr (requires {
                               requires std::is_same_v < std::remove_cvref_t<decltype(p.type)>,
                               char > ;
                           })
            add(p.type ? std::string(1, p.type) : "default");
        if constexpr (requires { std::string(p.sweep); })
            add(p.sweep);
        if constexpr (requires { p.args.begin(); })
            for (auto const &a : p.args)
                add(a);
        if constexpr (requires { p.in_rate, p.out_rate; })
            add(format_number(p.in_rate) + "_to_" + format_number(p.out_rate));
        else if constexpr (requires { double(p.rate); })
            add(format_number(p.rate));
        if constexpr (requires { std::string(p.quality); })
            add(p.quality);
        if constexpr (requires { unsigned(p.channels); })
            add(std::to_string(p.channels) + "ch");
        add(std::to_string(index));
        return l;
    }
}

struct param_name {
    template <class P> std::string operator()(testing::TestParamInfo<P> const &tp) const
    {
        return case_name(param_label(tp.param, tp.index));
    }
};

} // namespace test_support
