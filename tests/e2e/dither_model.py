#!/usr/bin/python3
"""Writes cases/dither.tsv: dither from the command line against a model.

The model below is an independent restatement of the dither routines: the
32-bit linear congruential generator seeded as the program seeds it with -R
(the state starts at 0 and each channel's start advances it once), plain
and sloped TPDF, and FIR error feedback with the published coefficients
(the Shibata sets as single-precision values). Run it to regenerate the
table after changing the cases:

    /usr/bin/python3 tests/e2e/dither_model.py > tests/e2e/cases/dither.tsv
"""

import math
import struct

import numpy as np

M = 2 ** 32


def s32(v):
    v %= M
    return v - M if v >= 2 ** 31 else v


def round_half_away(v):
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


def dither(xs, prec, mode="plain", coefs=None, state0=0, flow=0):
    """Dithered values, in steps of the target precision, of samples xs."""
    state = (state0 * 1664525 + 1013904223) % M
    q = (state + flow) % M
    s = 32 - prec
    out, r_prev, errors = [], 0, [0.0] * (len(coefs) if coefs else 0)

    def next_random():
        nonlocal q
        q = (q * 1664525 + 1013904223) % M
        return s32(q)

    for x in xs:
        if mode == "fir":
            d = x - sum(c * e for c, e in zip(coefs, errors))
            r1, r2 = next_random(), next_random()
            y = round_half_away((d + (r1 >> prec) + (r2 >> prec)) / 2 ** s)
            errors = [y * 2 ** s - d] + errors[:-1]
        else:
            r1 = next_random()
            t = -r_prev if mode == "sloped" else next_random() >> prec
            r_prev = r1 >> prec
            y = round_half_away((x + (r1 >> prec) + t) / 2 ** s)
        out.append(min(max(y, -2 ** (prec - 1)), 2 ** (prec - 1) - 1))
    return out


def single(values):
    return [float(np.float32(v)) for v in values]


LIP44 = [2.033, -2.165, 1.959, -1.59, 0.6149]
SHI44 = single([2.6773198, -4.8308926, 6.5701103, -7.4572015, 6.7263274, -4.848165, 2.041209, 0.7006359, -2.9537566, 4.0800385, -4.1845217, 3.3311813, -2.1179926, 0.879303, -0.031759147, -0.4238279, 0.47882104, -0.35490814, 0.17496839, -0.06090817])
SHI08 = single([-1.2028633, -0.941031, -0.67878556, -0.5765002, -0.50004476, -0.44349346, -0.37833768, -0.34028724, -0.2941309, -0.24994957, -0.21715601, -0.18792112, -0.15268312, -0.12135543, -0.09961063, -0.07527361, -0.048787497, -0.04258632, -0.028991291, -0.011869125])


# ---- The cases -------------------------------------------------------------

def esc(b): return ''.join('\\x%02x'%c for c in b)
def vals(v): return ','.join(str(x) for x in v)
n=16
xs=[(k*37777)%200000-100000 for k in range(n)]
xs[3]=2147483647; xs[7]=-2147483648  # the ends of the range
N='n.s32='+esc(struct.pack('<%di'%n,*xs))
st=[v for k in range(n) for v in (xs[k], -xs[k] if xs[k]>-2**31 else 2**31-1)]
ST='st2.s32='+esc(struct.pack('<%di'%(2*n),*st))
Z=[0]*40
ZF='z.s32='+esc(struct.pack('<40i',*Z))
usage=("zef FAIL dither: usage: [-S|-s|-f filter] [-a] [-p precision]\\n"
 "  (none)   Use TPDF\\n  -S       Use sloped TPDF (without noise shaping)\\n"
 "  -s       Shape noise (with shibata filter)\\n"
 "  -f name  Set shaping filter to one of: lipshitz, f-weighted,\\n"
 "           modified-e-weighted, improved-e-weighted, gesemann,\\n"
 "           shibata, low-shibata, high-shibata.\\n"
 "  -a       Automatically turn on & off dithering as needed (use with caution!)\\n"
 "  -p bits  Override the target sample precision\\n")
rows=[]
def row(name,setup,args,status,stderr,check): rows.append('\t'.join([name,setup,args,str(status),stderr,check]))
plain=dither(xs,16)
row('automatic dither to 16 bits is plain TPDF from the default seed',N,'-R -r 8k -c 1 n.s32 -t s16 out.s16',0,'*','out.s16=s16:'+vals(plain))
l=dither(xs,16); r=dither([-x if x>-2**31 else 2**31-1 for x in xs],16,state0=(1013904223)%M,flow=1)
row('each channel dithers from a seed of its own',ST,'-R -r 8k -c 2 st2.s32 -t s16 out.s16',0,'*','out.s16=s16:'+vals([v for k in range(n) for v in (l[k],r[k])]))
row('sloped TPDF',N,'-R -r 8k -c 1 n.s32 -t s16 out.s16 dither -S',0,'*','out.s16=s16:'+vals(dither(xs,16,'sloped')))
row('shibata shaping at 44.1 kHz',N,'-R -r 44100 -c 1 n.s32 -t s16 out.s16 dither -s',0,'*','out.s16=s16:'+vals(dither(xs,16,'fir',SHI44)))
row('shibata shaping at 8 kHz',N,'-R -r 8k -c 1 n.s32 -t s16 out.s16 dither -f shibata',0,'*','out.s16=s16:'+vals(dither(xs,16,'fir',SHI08)))
row('lipshitz shaping',N,'-R -r 44.1k -c 1 n.s32 -t s16 out.s16 dither -f lip',0,'*','out.s16=s16:'+vals(dither(xs,16,'fir',LIP44)))
row('no gesemann design at 32 kHz: sloped TPDF',N,'-R -r 32k -c 1 n.s32 -t s16 out.s16 dither -f gesemann',0,"zef WARN dither: no `gesemann' filter is available for rate 32000; using sloped TPDF\\nzef WARN dither: dither clipped 1 samples; decrease volume?\\n",'out.s16=s16:'+vals(dither(xs,16,'sloped')))
p8=dither(xs,8)
row('a coarser target than the output',N,'-R -r 8k -c 1 n.s32 -t s16 out.s16 dither -p 8',0,'*','out.s16=s16:'+vals([v*256 for v in p8]))
rounded=[min((x+32768)>>16,32767) for x in xs]
row('no dither rounds',N,'-R -D -r 8k -c 1 n.s32 -t s16 out.s16',0,"zef WARN zef: `out.s16' output clipped 1 samples; decrease volume?\\n",'out.s16=s16:'+vals(rounded))
z=dither(Z,16)[:31]+[0]*9
row('auto mode stops on silence after 32 samples',ZF,'-R -r 8k -c 1 z.s32 -t s16 out.s16 dither -a',0,'','out.s16=s16:'+vals(z))
row('target out of range',N,'-r 8k -c 1 n.s32 -t s16 out.s16 dither -p 0',1,"zef FAIL dither: parameter `p->prec' must be between 1 and 24\\n"+usage,'!out.s16')
row('unknown filter',N,'-r 8k -c 1 n.s32 -t s16 out.s16 dither -f bogus',1,"zef FAIL dither: -f: `bogus' is not one of: none, lipshitz, f-weighted, modified-e-weighted, improved-e-weighted, gesemann, shibata, low-shibata, high-shibata.\\n",'!out.s16')
row('one bit needs a DSD rate',N,'-r 8k -c 1 n.s32 out.s32 dither -p 1',2,"zef FAIL sdm: no filter for a rate of 8000 Hz (the lowest served is 2822400 Hz)\\n",'!out.s32')
row('sdm needs a DSD rate',N,'-r 44.1k -c 1 n.s32 out.s32 sdm -f sdm-4',2,"zef FAIL sdm: filter `sdm-4' needs a rate of at least 2822400 Hz, not 44100 Hz\\n",'!out.s32')
row('sdm trellis order out of range',N,'-r 2822400 -c 1 n.s32 out.s32 sdm -t 2',1,"zef FAIL sdm: parameter `p->trellis_order' must be between 3 and 32\\nzef FAIL sdm: usage: [-f filter] [-t order] [-n num] [-l latency]\\n  -f       Noise-shaping filter\\n           Advanced options:\\n  -t       Override trellis order\\n  -n       Override number of trellis paths\\n  -l       Override trellis latency\\n",'!out.s32')
out=[]
print('# dither and sdm from the command line: the automatic dither and the user\'s,\n# checked sample by sample against a model of the TPDF and error-feedback\n# routines run from the default seed (-R); their errors and exit statuses.\n# name\tsetup\targs\tstatus\tstderr\tcheck')
print('\n'.join(rows))
