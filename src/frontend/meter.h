// meter.h: the pieces of the status line and of the information display that
// depend on nothing but their arguments: times, level meter, headroom, and
// text made safe to print on a terminal.
#pragma once

#include <cstdio>
#include <string>

namespace zfe {

// Hours, minutes and seconds with two decimals ("%02i:%02i:%05.2f"); the
// seconds field is not carried (59.999 gives 00:00:60.00). Negative times are
// 0, times from 99999999 hours on are "99999999:59:59.99", NaN is
// "--:--:--.--". Sixteen results stay valid at once.
char const *str_time(double seconds);

// Level of the meter (0 to 13) for a peak given as a fraction of full scale.
int meter_level(double peak);
// The meter's bar for a level: the left channel's form grows leftwards, the
// right channel's rightwards.
char const *meter_text(int level, bool right);

// "Hd:%u.%u" with the headroom's tenths truncated when it is below 6 dB,
// else six blanks.
std::string headroom_text(double headroom);

// The text as it may be printed: control characters (C0, DEL, C1) and bytes
// that are not UTF-8 become "\xHH" escapes, a backslash stays as it is.
std::string escape_controls(char const *text);
// The text escaped when out is a terminal, as it is otherwise.
std::string printable(char const *text, FILE *out);

} // namespace zfe
